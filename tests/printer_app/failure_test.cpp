#include <cups/cups.h>
#include <cups/raster.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "printer/host/stream_parser.h"
#include "tests/printer_app/documents.h"
#include "tests/support/application_server.h"
#include "tests/support/child_process.h"
#include "tests/support/printer_stream.h"
#include "tests/support/wait_until.h"

// What goes wrong, and what the user and the printer see of it.

namespace {

using namespace printer_app_tests;
using test_support::ExitStatus;
using test_support::read_file;
using test_support::write_file;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A 32-bit word of a raster header as the file stores it, most significant byte first.
void put_word(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (size_t k = 0; k < 4; ++k)
        bytes.at(at + k) = static_cast<uint8_t>(value >> (24 - 8 * k));
}

// How a damaged document's job must end: aborted, its message and reason saying why, and the
// printer given whole pages alone.
struct Refused {
    const char* message;
    const char* reason;
    size_t whole_pages;  // complete pages the printer receives before the damage
};

// The job ended as refused says, and the printer's count-th connection, the job's, brought its
// whole pages and nothing more.
void expect_aborted(const ApplicationServer& server, SocketPrinter& printer, int job, size_t count, const char* name,
                    const Refused& refused)
{
    const IppAnswer ended = server.wait_for_job_end(job);
    EXPECT_EQ(ended["job-state"], "aborted") << name;
    EXPECT_TRUE(contains(ended["job-state-message"], refused.message)) << name << ": " << ended["job-state-message"];
    EXPECT_TRUE(contains(ended["job-state-reasons"], refused.reason)) << name << ": " << ended["job-state-reasons"];
    const auto jobs = printer.wait_for_jobs(count);
    ASSERT_EQ(jobs.size(), count) << name;
    const PageStreams streams = split_pages(jobs.back());
    EXPECT_EQ(streams.pages.size(), refused.whole_pages) << name;
    EXPECT_TRUE(streams.rest.empty()) << name << ": half a page was sent";
}

struct DamagedDocument {
    const char* name;
    const char* file;
    const char* message;
    const char* reason;
    size_t whole_pages;  // complete pages the printer receives before the damage
};

TEST(Failure, DamagedDocumentsAbortWithAReasonAndThePrinterGetsOnlyWholePages)
{
    ApplicationServer server;
    SocketPrinter printer;
    server.add_printer(printer.uri());
    const std::string dir = server.scratch().path() + "/";
    const Picture picture = test_support::random_picture(400, 300, 8);

    write_jpeg(dir + "whole.jpg", picture);
    std::vector<uint8_t> jpeg = read_file(dir + "whole.jpg");
    write_file(dir + "cut.jpg", {jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2)});
    for (size_t i = jpeg.size() / 3; i < jpeg.size() / 3 + 64; ++i)
        jpeg[i] = 0xFF;
    write_file(dir + "corrupt.jpg", jpeg);
    write_png(dir + "whole.png", picture);
    const std::vector<uint8_t> png = read_file(dir + "whole.png");
    write_file(dir + "cut.png", {png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() * 2 / 3)});
    // Two pages of 1275 x 200 that do not compress; the file ends in the middle of the second.
    write_pwg_raster(dir + "whole.pwg", {test_support::random_picture(1275, 200, 1), test_support::random_picture(1275, 200, 2)},
                     150, RasterColour::SRGB);
    const std::vector<uint8_t> pwg = read_file(dir + "whole.pwg");
    write_file(dir + "cut.pwg", {pwg.begin(), pwg.begin() + static_cast<std::ptrdiff_t>(pwg.size() * 3 / 4)});
    // A good page, then one of a raster type the printer does not take.
    const Picture first = test_support::random_picture(1275, 200, 3);
    const Picture second = test_support::random_picture(1275, 200, 4);
    write_pwg_raster(dir + "one-bit.pwg", {{first, RasterColour::SRGB}, {second, RasterColour::BLACK_1}}, 150);
    write_pwg_raster(dir + "sixteen-bit.pwg", {{first, RasterColour::SRGB}, {second, RasterColour::SGRAY_16}}, 150);
    // Three pages alike, each header announcing three: one cut in the header of its second page,
    // one whose second page has no lines, a header libcups does not read, with the rest after it.
    write_pwg_raster(dir + "alike.pwg", {first}, 150, RasterColour::SRGB);
    const size_t page_two = read_file(dir + "alike.pwg").size();
    write_pwg_raster(dir + "alike.pwg", {first, first, first}, 150, RasterColour::SRGB);
    std::vector<uint8_t> alike = read_file(dir + "alike.pwg");
    write_file(dir + "cut-header.pwg", {alike.begin(), alike.begin() + static_cast<std::ptrdiff_t>(page_two + 500)});
    put_word(alike, page_two + offsetof(cups_page_header2_t, cupsHeight), 0);
    write_file(dir + "no-lines.pwg", alike);

    const DamagedDocument documents[] = {
        {"a cut JPEG", "cut.jpg", "Damaged JPEG image", "document-format-error", 0},
        {"a corrupt JPEG", "corrupt.jpg", "Damaged JPEG image", "document-format-error", 0},
        {"a cut PNG", "cut.png", "Damaged PNG image", "document-format-error", 0},
        {"a PWG raster file cut in its second page", "cut.pwg", "Page 2 ended after", "document-format-error", 1},
        // PAPPL hands a 1-bit page on under the job's 8-bit header, where it would print as noise.
        {"a PWG raster file whose second page is 1-bit", "one-bit.pwg", "Page 2 has fewer than 8 bits a pixel",
         "document-unprintable-error", 1},
        // PAPPL refuses a 16-bit page itself.
        {"a PWG raster file whose second page is 16-bit", "sixteen-bit.pwg",
         "Page 2 is sgray_16 raster (the printer takes sgray_8 and srgb_8)", "document-format-error", 1},
        // libcups does not read these headers, and PAPPL takes the document to end there.
        {"a PWG raster file cut in the header of its second page", "cut-header.pwg",
         "Page 2 of the 3 pages the document announces cannot be read", "document-format-error", 1},
        {"a PWG raster file whose second page has no lines", "no-lines.pwg",
         "The header of page 2 is damaged; it and the pages after it were not printed", "document-format-error", 1},
    };
    size_t count = 0;
    for (const DamagedDocument& document : documents) {
        const int job = server.submit(dir + document.file);
        expect_aborted(server, printer, job, ++count, document.name,
                       {document.message, document.reason, document.whole_pages});
    }
    // The jobs sub-command shows only that they were aborted; the printer's job messages page,
    // linked from its own page, says why.
    const test_support::ChildOutcome listed = server.run({"jobs", "-d", "photo"});
    EXPECT_TRUE(contains(listed.standard_output, "aborted")) << listed.standard_output;
    EXPECT_TRUE(contains(server.web_page("/photo"), "href=\"/photo/messages\""));
    const std::string messages = server.web_page("/photo/messages");
    for (const DamagedDocument& document : documents)
        EXPECT_TRUE(contains(messages, document.message)) << document.name << ":\n" << messages;
}

struct HeaderField {
    size_t at;
    uint32_t value;
};

// The document with words of its first page's header changed: a PWG raster header follows the
// 4-byte synchronization word, an Apple raster one the 12-byte file header.
std::vector<uint8_t> with_fields(std::vector<uint8_t> document, size_t header_start, const std::vector<HeaderField>& fields)
{
    for (const HeaderField& field : fields)
        put_word(document, header_start + field.at, field.value);
    return document;
}

std::vector<uint8_t> first_bytes(const std::vector<uint8_t>& document, size_t count)
{
    return {document.begin(), document.begin() + static_cast<std::ptrdiff_t>(count)};
}

struct RefusedRaster {
    const char* name;
    const char* format;
    std::vector<uint8_t> document;
    const char* message;
    const char* reason;
};

// A raster document is printed as it arrives; PAPPL refuses some before the driver sees a page,
// saying why only in its log. Each ends aborted with what was wrong, and the printer gets nothing.
TEST(Failure, RasterDocumentsRefusedAtTheirStartAbortWithWhatWasWrongAndNothingSent)
{
    ServedPrinter served;
    const Picture page = test_support::random_picture(1275, 40, 6);
    const auto raster = [&](const Picture& picture, RasterColour colour, int dots_per_inch) {
        write_pwg_raster(served.path("made.pwg"), {picture}, dots_per_inch, colour);
        return read_file(served.path("made.pwg"));
    };
    const std::vector<uint8_t> pwg = raster(page, RasterColour::SRGB, 150);
    write_apple_raster(served.path("made.urf"), {page}, 150, RasterColour::SRGB);
    const std::vector<uint8_t> urf = read_file(served.path("made.urf"));
    constexpr size_t PWG_HEADER = 4;
    constexpr size_t URF_HEADER = 12;
    const auto pwg_with = [&](const std::vector<HeaderField>& fields) { return with_fields(pwg, PWG_HEADER, fields); };
    const auto urf_with = [&](const std::vector<HeaderField>& fields) { return with_fields(urf, URF_HEADER, fields); };
    // An Apple raster header's first word: bits a pixel, colour space, duplex, quality.
    constexpr size_t URF_KIND = 0, URF_WIDTH = 12;
    constexpr uint32_t URF_GREY_24_BITS = 24u << 24;
    constexpr size_t WIDTH = offsetof(cups_page_header2_t, cupsWidth), HEIGHT = offsetof(cups_page_header2_t, cupsHeight),
                     BITS_PER_PIXEL = offsetof(cups_page_header2_t, cupsBitsPerPixel),
                     BYTES_PER_LINE = offsetof(cups_page_header2_t, cupsBytesPerLine),
                     COLOR_ORDER = offsetof(cups_page_header2_t, cupsColorOrder),
                     COLOR_SPACE = offsetof(cups_page_header2_t, cupsColorSpace),
                     NUM_COLORS = offsetof(cups_page_header2_t, cupsNumColors);
    const char* const PWG = "image/pwg-raster";
    const char* const URF = "image/urf";
    const char* const FORMAT_ERROR = "document-format-error";
    const char* const UNPRINTABLE = "document-unprintable-error";

    const RefusedRaster documents[] = {
        {"a JPEG sent as PWG raster", PWG, jpeg_of(page),
         "The document sent as image/pwg-raster is a JPEG image, not PWG raster: send it as image/jpeg", FORMAT_ERROR},
        {"a GIF sent as Apple raster", URF, test_support::bytes_of("GIF89a\1\0\1\0"),
         "The document sent as image/urf is a GIF image, not Apple raster, which the printer does not print; convert "
         "it to PNG or JPEG",
         FORMAT_ERROR},
        {"text sent as PWG raster", PWG, test_support::bytes_of("hello, printer\n"),
         "The document sent as image/pwg-raster is not PWG raster: it begins with 68 65 6C 6C, where PWG raster "
         "begins with RaS2",
         FORMAT_ERROR},
        {"two bytes sent as PWG raster", PWG, first_bytes(pwg, 2),
         "The document sent as image/pwg-raster is 2 bytes long, too short for PWG raster", FORMAT_ERROR},
        {"a PWG raster document of no pages", PWG, first_bytes(pwg, 4), "The PWG raster document has no pages",
         FORMAT_ERROR},
        {"an Apple raster document of no pages", URF, first_bytes(urf, 12), "The Apple raster document has no pages",
         FORMAT_ERROR},
        {"an Apple raster document cut in its file header", URF, first_bytes(urf, 7),
         "The Apple raster document ends after 7 bytes, within its 12-byte file header", FORMAT_ERROR},
        {"a PWG raster document cut in its first header", PWG, first_bytes(pwg, PWG_HEADER + 1000),
         "The PWG raster document ends within the header of page 1, after 1000 of its 1796 bytes", FORMAT_ERROR},
        {"an Apple raster document cut in its first header", URF, first_bytes(urf, URF_HEADER + 10),
         "The Apple raster document ends within the header of page 1, after 10 of its 32 bytes", FORMAT_ERROR},
        {"a first page of no lines", PWG, pwg_with({{HEIGHT, 0}}), "Page 1 is 0 lines long; it was not printed",
         FORMAT_ERROR},
        {"an Apple raster first page of no dots", URF, urf_with({{URF_WIDTH, 0}}),
         "Page 1 is 0 dots wide; it was not printed", FORMAT_ERROR},
        {"an Apple raster first page of 24 bits of grey", URF, urf_with({{URF_KIND, URF_GREY_24_BITS}}),
         "Page 1 has 24 bits a colour (the printer takes sgray_8 and srgb_8); it was not printed", FORMAT_ERROR},
        {"a first page of no bits a pixel", PWG, pwg_with({{BITS_PER_PIXEL, 0}}),
         "Page 1 has 0 bits a pixel (the printer takes sgray_8 and srgb_8); it was not printed", FORMAT_ERROR},
        {"a first page of an unknown colour space", PWG, pwg_with({{COLOR_SPACE, 99}, {NUM_COLORS, 0}}),
         "Page 1 has colour space 99, which is not a PWG raster colour space (the printer takes sgray_8 and srgb_8); "
         "it was not printed",
         FORMAT_ERROR},
        {"a first page whose lines are not whole pixels", PWG, pwg_with({{BYTES_PER_LINE, 3826}}),
         "The header of page 1 gives 3826 bytes a line, not whole pixels of 3 bytes; it was not printed", FORMAT_ERROR},
        // The ones libcups reads and PAPPL refuses.
        {"a first page whose lines are longer than its dots", PWG, pwg_with({{BYTES_PER_LINE, 3828}}),
         "The header of page 1 gives 3828 bytes a line, where its 1275 dots of 24 bits take 3825; it was not printed",
         FORMAT_ERROR},
        {"a first page of no dots", PWG, pwg_with({{WIDTH, 0}}), "Page 1 is 0 dots wide; it was not printed",
         FORMAT_ERROR},
        {"a first page of banded colours", PWG, pwg_with({{COLOR_ORDER, CUPS_ORDER_BANDED}}),
         "Page 1 has its colours banded (the printer takes each pixel with its colours together); it was not printed",
         FORMAT_ERROR},
        {"a first page of colours in no order there is", PWG, pwg_with({{COLOR_ORDER, 7}}),
         "Page 1 has its colours in an unknown order (7) (the printer takes each pixel with its colours together)",
         FORMAT_ERROR},
        {"a 16-bit first page", PWG, raster(page, RasterColour::SGRAY_16, 150),
         "Page 1 is sgray_16 raster (the printer takes sgray_8 and srgb_8); it was not printed", FORMAT_ERROR},
        // The ones the driver refuses.
        {"a 1-bit first page", PWG, raster(page, RasterColour::BLACK_1, 150),
         "Page 1 has fewer than 8 bits a pixel (the printer takes sgray_8 and srgb_8); it was not printed",
         UNPRINTABLE},
        {"a CMYK first page", PWG, raster(page, RasterColour::CMYK_8, 150),
         "Page 1 is cmyk_8 raster (the printer takes sgray_8 and srgb_8); it was not printed", UNPRINTABLE},
        {"an Adobe RGB first page", PWG, pwg_with({{COLOR_SPACE, CUPS_CSPACE_ADOBERGB}}),
         "Page 1 is adobe-rgb_8 raster (the printer takes sgray_8 and srgb_8); it was not printed", UNPRINTABLE},
        {"a first page of an unknown colour space of three colours", PWG, pwg_with({{COLOR_SPACE, 99}}),
         "Page 1 has colour space 99, which is not a PWG raster colour space (the printer takes sgray_8 and srgb_8)",
         UNPRINTABLE},
        {"a first page at a resolution the printer does not have", PWG,
         raster(test_support::random_picture(2550, 40, 7), RasterColour::SRGB, 300),
         "Page 1 is at resolution 300dpi, which the printer does not have (it takes 150 or 75dpi); it was not printed",
         UNPRINTABLE},
        {"a first page wider than the printer", PWG, raster(test_support::random_picture(2000, 40, 8), RasterColour::SRGB, 150),
         "Page 1 is 2000 dots wide at 150dpi and does not fit the printer", UNPRINTABLE},
    };
    size_t count = 0;
    for (const RefusedRaster& document : documents) {
        const std::string path = served.path("refused-") + std::to_string(count);
        write_file(path, document.document);
        const IppAnswer answer = served.server.print_job(path, document.format);
        ASSERT_FALSE(answer["job-id"].empty()) << document.name << ": " << answer.status_text;
        expect_aborted(served.server, served.printer, std::stoi(answer["job-id"]), ++count, document.name,
                       {document.message, document.reason, 0});
    }
    const std::string messages = served.server.web_page("/photo/messages");
    for (const RefusedRaster& document : documents)
        EXPECT_TRUE(contains(messages, document.message)) << document.name << ":\n" << messages;
}

TEST(Failure, ABitmapVoltenaRefusesAbortsWithItsMessageAndNothingSent)
{
    ApplicationServer server;
    SocketPrinter printer;
    server.add_printer(printer.uri());
    const std::string path = server.scratch() / "eight-bit.bmp";
    write_file(path, test_support::encode_bitmap(test_support::random_picture(10, 10, 1), test_support::RowOrder::BOTTOM_UP,
                                                 {.biWidth = 10, .biHeight = 10, .biBitCount = 8}));
    const int job = server.submit(path);
    const IppAnswer ended = server.wait_for_job_end(job);
    EXPECT_EQ(ended["job-state"], "aborted");
    EXPECT_EQ(ended["job-state-message"], "Support 24Bit Color 'BMP' File Only");
    const auto jobs = printer.wait_for_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].empty());
}

TEST(Failure, AJobCancelledMidPageSendsTheRowsSoFarThenTheClosingSequence)
{
    ApplicationServer server;
    SocketPrinter printer;
    server.add_printer(printer.uri());
    // A picture is spooled whole before it prints, so its submission returns at once.
    const std::string path = server.scratch() / "photo.jpg";
    write_jpeg(path, test_support::random_picture(1275, 1650, 2));
    // The printer takes the set-up and a few dozen rows, then reads no more: the job is mid-page,
    // its rows filling the connection's buffers.
    constexpr size_t READ_BEFORE_THE_CANCEL = 100000;
    printer.pause_after(READ_BEFORE_THE_CANCEL);
    const int job = server.submit(path);
    ASSERT_TRUE(test_support::wait_until([&] { return printer.bytes_received() >= READ_BEFORE_THE_CANCEL; },
                                         std::chrono::seconds(60)))
        << "the printer received " << printer.bytes_received() << " bytes";
    const test_support::ChildOutcome cancelled = server.run({"cancel", "-d", "photo", "-j", std::to_string(job)});
    EXPECT_EQ(cancelled.status, ExitStatus::exited(0)) << cancelled.standard_error;
    printer.pause(false);
    EXPECT_EQ(server.wait_for_job_end(job)["job-state"], "canceled");

    const auto jobs = printer.wait_for_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    const printer_stream::ParsedStream parsed = printer_stream::parse_stream(jobs[0]);
    EXPECT_EQ(parsed.end, printer_stream::StreamEnd::COMPLETE) << parsed.problem.place;
    EXPECT_GT(parsed.rows.size(), 0u);
    EXPECT_LT(parsed.rows.size(), 1650u);
}

TEST(Failure, APrinterThatRefusesConnectionsHoldsTheJobUntilItIsBack)
{
    ApplicationServer server;
    const int port = free_loopback_port();
    server.add_printer("socket://127.0.0.1:" + std::to_string(port));
    const std::string path = server.scratch() / "photo.jpg";
    write_jpeg(path, test_support::random_picture(300, 200, 3));
    const int job = server.submit(path);
    ASSERT_TRUE(server.wait_for_job_state(job, "processing"));
    // The printer stops first, then says why.
    IppAnswer stopped;
    EXPECT_TRUE(test_support::wait_until([&] {
        stopped = server.printer_attributes();
        return stopped["printer-state"] == "stopped" && contains(stopped["printer-state-reasons"], "offline");
    })) << stopped["printer-state"] << ", " << stopped["printer-state-reasons"];
    EXPECT_TRUE(server.running());

    SocketPrinter printer(port);
    EXPECT_EQ(server.wait_for_job_end(job, 30)["job-state"], "completed");
    const auto jobs = printer.wait_for_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(printer_stream::parse_stream(jobs[0]).end, printer_stream::StreamEnd::COMPLETE);
    EXPECT_FALSE(contains(server.printer_attributes()["printer-state-reasons"], "offline"));
}

TEST(Failure, APrinterThatVanishesMidJobStopsItAndTheNextJobPrintsOnceItIsBack)
{
    ApplicationServer server;
    SocketPrinter printer;
    server.add_printer(printer.uri());
    const std::string path = server.scratch() / "page.pwg";
    write_pwg_raster(path, {test_support::random_picture(1275, 1650, 4)}, 150, RasterColour::SRGB);
    printer.hang_up_after(300000);
    const int first = server.submit(path);
    const IppAnswer failed = server.wait_for_job_end(first);
    EXPECT_EQ(failed["job-state"], "aborted");
    EXPECT_TRUE(contains(failed["job-state-message"], "Unable to write to the printer")) << failed["job-state-message"];
    EXPECT_TRUE(contains(server.printer_attributes()["printer-state-reasons"], "offline"));
    EXPECT_TRUE(server.running());

    printer.hang_up_after(SIZE_MAX);
    const int second = server.submit(path);
    EXPECT_EQ(server.wait_for_job_end(second)["job-state"], "completed");
    const auto jobs = printer.wait_for_jobs(2);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(printer_stream::parse_stream(jobs[1]).end, printer_stream::StreamEnd::COMPLETE);
    EXPECT_FALSE(contains(server.printer_attributes()["printer-state-reasons"], "offline"));
}

// An ipptool request: the operation attributes every request opens with (charset, language, the
// printer, the job when it is about one, the user), then what is its own.
enum class Target { PRINTER, JOB };
std::string ipp_request(const std::string& name, const std::string& operation, Target target, const std::string& own)
{
    return "{\n  NAME \"" + name + "\"\n  OPERATION " + operation + "\n" +
           "  GROUP operation-attributes-tag\n"
           "  ATTR charset attributes-charset utf-8\n"
           "  ATTR naturalLanguage attributes-natural-language en\n"
           "  ATTR uri printer-uri $uri\n" +
           (target == Target::JOB ? "  ATTR integer job-id $job-id\n" : "") +
           "  ATTR name requesting-user-name tester" + own + "}\n";
}

// ipptool's requests, each asking for one thing the printer cannot do, and what each must get:
// the refusal's status and the refused attribute back in the unsupported group. A Create-Job
// that asks for nothing wrong is made; the Send-Document of an unsupported format to it is
// refused, and the job cancelled. One job asks for what the printer has, and prints.
const std::string REFUSALS_TEST =
    ipp_request("Print-Job of a format the printer does not take", "Print-Job", Target::PRINTER, R"(
  ATTR mimeMediaType document-format text/plain
  FILE note.txt
  STATUS client-error-document-format-not-supported
  EXPECT document-format IN-GROUP unsupported-attributes-tag WITH-VALUE "text/plain"
  EXPECT !job-id
)") +
    ipp_request("Print-Job of a document whose format cannot be told", "Print-Job", Target::PRINTER, R"(
  ATTR mimeMediaType document-format application/octet-stream
  FILE note.txt
  STATUS client-error-document-format-not-supported
  EXPECT document-format IN-GROUP unsupported-attributes-tag
  EXPECT !job-id
)") +
    ipp_request("Validate-Job of a format the printer does not take", "Validate-Job", Target::PRINTER, R"(
  ATTR mimeMediaType document-format application/postscript
  STATUS client-error-document-format-not-supported
  EXPECT document-format IN-GROUP unsupported-attributes-tag WITH-VALUE "application/postscript"
)") +
    ipp_request("Print-Job on a size the printer does not have", "Print-Job", Target::PRINTER, R"(
  ATTR mimeMediaType document-format image/jpeg
  GROUP job-attributes-tag
  ATTR keyword media iso_a3_297x420mm
  FILE photo.jpg
  STATUS client-error-attributes-or-values-not-supported
  EXPECT media IN-GROUP unsupported-attributes-tag WITH-VALUE "iso_a3_297x420mm"
  EXPECT !job-id
)") +
    ipp_request("Print-Job at a resolution the printer does not have, fidelity asked for",
                "Print-Job", Target::PRINTER, R"(
  ATTR boolean ipp-attribute-fidelity true
  ATTR mimeMediaType document-format image/jpeg
  GROUP job-attributes-tag
  ATTR resolution printer-resolution 300dpi
  FILE photo.jpg
  STATUS client-error-attributes-or-values-not-supported
  EXPECT printer-resolution IN-GROUP unsupported-attributes-tag WITH-VALUE 300dpi
  EXPECT !job-id
)") +
    ipp_request("Validate-Job of two-sided printing and a borderless Letter page",
                "Validate-Job", Target::PRINTER, R"(
  ATTR mimeMediaType document-format image/png
  GROUP job-attributes-tag
  ATTR keyword sides two-sided-long-edge
  ATTR collection media-col {
    MEMBER collection media-size {
      MEMBER integer x-dimension 21590
      MEMBER integer y-dimension 27940
    }
    MEMBER integer media-left-margin 0
  }
  STATUS client-error-attributes-or-values-not-supported
  EXPECT sides IN-GROUP unsupported-attributes-tag WITH-VALUE "two-sided-long-edge"
  EXPECT media-col IN-GROUP unsupported-attributes-tag
)") +
    ipp_request("Create-Job on a size the printer does not have", "Create-Job", Target::PRINTER, R"(
  GROUP job-attributes-tag
  ATTR collection media-col {
    MEMBER collection media-size {
      MEMBER integer x-dimension 29700
      MEMBER integer y-dimension 42000
    }
  }
  STATUS client-error-attributes-or-values-not-supported
  EXPECT media-col IN-GROUP unsupported-attributes-tag
  EXPECT !job-id
)") +
    ipp_request("Create-Job on A4", "Create-Job", Target::PRINTER, R"(
  GROUP job-attributes-tag
  ATTR keyword media iso_a4_210x297mm
  STATUS successful-ok
  EXPECT job-id OF-TYPE integer WITH-VALUE >0
)") +
    ipp_request("Send-Document of a format the printer does not take", "Send-Document", Target::JOB, R"(
  ATTR mimeMediaType document-format text/plain
  ATTR boolean last-document true
  FILE note.txt
  STATUS client-error-document-format-not-supported
  EXPECT document-format IN-GROUP unsupported-attributes-tag WITH-VALUE "text/plain"
)") +
    ipp_request("The job whose document was refused has ended aborted, the refusal its message",
                "Get-Job-Attributes", Target::JOB, R"(
  STATUS successful-ok
  EXPECT job-state OF-TYPE enum WITH-VALUE 8
  EXPECT job-state-message OF-TYPE text WITH-VALUE "/Unsupported document format text.plain/"
)") +
    ipp_request("Hold-New-Jobs", "Hold-New-Jobs", Target::PRINTER, R"(
  STATUS successful-ok
)") +
    // A raster document prints as it arrives: no job is made for it to wait in.
    ipp_request("Print-Job of PWG raster while the printer holds new jobs", "Print-Job", Target::PRINTER, R"(
  ATTR mimeMediaType document-format image/pwg-raster
  FILE page.pwg
  STATUS server-error-not-accepting-jobs
  EXPECT status-message WITH-VALUE "/holds new jobs, and PWG and Apple raster print as they arrive/"
  EXPECT !job-id
)") +
    ipp_request("Release-Held-New-Jobs", "Release-Held-New-Jobs", Target::PRINTER, R"(
  STATUS successful-ok
)") +
    ipp_request("Print-Job of what the printer has", "Print-Job", Target::PRINTER, R"(
  ATTR boolean ipp-attribute-fidelity true
  ATTR mimeMediaType document-format image/jpeg
  GROUP job-attributes-tag
  ATTR keyword media iso_a4_210x297mm
  ATTR resolution printer-resolution 150dpi
  ATTR keyword sides one-sided
  FILE photo.jpg
  STATUS successful-ok
  EXPECT job-id OF-TYPE integer WITH-VALUE >0
)");

TEST(Failure, WhatThePrinterCannotDoIsRefusedByIppAndNotPrinted)
{
    ApplicationServer server;
    SocketPrinter printer;
    server.add_printer(printer.uri());
    write_jpeg(server.scratch() / "photo.jpg", test_support::random_picture(64, 48, 5));
    write_file(server.scratch() / "note.txt", test_support::bytes_of("hello\n"));
    write_pwg_raster(server.scratch() / "page.pwg", {test_support::random_picture(1275, 40, 6)}, 150, RasterColour::SRGB);
    write_file(server.scratch() / "refusals.test", test_support::bytes_of(REFUSALS_TEST));

    const test_support::ChildOutcome ipptool = test_support::run_child(
        {.arguments = {"ipptool", "-t", server.printer_uri(), server.scratch() / "refusals.test"}});
    EXPECT_EQ(ipptool.status, ExitStatus::exited(0)) << ipptool.standard_output;

    // The job that asked for what the printer has is the one that reaches it, on A4.
    const auto jobs = printer.wait_for_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    const Picture page = picture_of_stream(jobs[0]);
    EXPECT_EQ(page.width, 1240);
    EXPECT_EQ(page.height(), 1753);
    // Once no job is left to print, the printer has had that one job alone.
    EXPECT_TRUE(server.wait_for_printer_attribute("queued-job-count", "0"));
    EXPECT_EQ(printer.wait_for_jobs(1).size(), 1u) << "a refused request printed";
    EXPECT_FALSE(contains(server.web_page("/photo/messages"), "<td>aborted</td><td></td>")) << "a job ended with no word";
}

}  // namespace
