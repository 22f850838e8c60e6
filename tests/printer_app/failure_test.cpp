#include <cups/cups.h>
#include <gtest/gtest.h>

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

    const DamagedDocument documents[] = {
        {"a cut JPEG", "cut.jpg", "Damaged JPEG image", "document-format-error", 0},
        {"a corrupt JPEG", "corrupt.jpg", "Damaged JPEG image", "document-format-error", 0},
        {"a cut PNG", "cut.png", "Damaged PNG image", "document-format-error", 0},
        {"a PWG raster file cut in its second page", "cut.pwg", "Page 2 ended after", "document-format-error", 1},
        // PAPPL hands a 1-bit page on under the job's 8-bit header, where it would print as noise.
        {"a PWG raster file whose second page is 1-bit", "one-bit.pwg", "Page 2 has fewer than 8 bits a pixel",
         "document-unprintable-error", 1},
        // PAPPL refuses a 16-bit page itself, and says why only in its log.
        {"a PWG raster file whose second page is 16-bit", "sixteen-bit.pwg", "Page 2 of the raster document has a header",
         "document-format-error", 1},
    };
    size_t count = 0;
    for (const DamagedDocument& document : documents) {
        const int job = server.submit(dir + document.file);
        const IppAnswer ended = server.wait_for_job_end(job);
        EXPECT_EQ(ended["job-state"], "aborted") << document.name;
        EXPECT_TRUE(contains(ended["job-state-message"], document.message))
            << document.name << ": " << ended["job-state-message"];
        EXPECT_TRUE(contains(ended["job-state-reasons"], document.reason))
            << document.name << ": " << ended["job-state-reasons"];
        const auto jobs = printer.wait_for_jobs(++count);
        ASSERT_EQ(jobs.size(), count) << document.name;
        const PageStreams streams = split_pages(jobs.back());
        EXPECT_EQ(streams.pages.size(), document.whole_pages) << document.name;
        EXPECT_TRUE(streams.rest.empty()) << document.name << ": half a page was sent";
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
}

}  // namespace
