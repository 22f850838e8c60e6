#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/printer_app/documents.h"
#include "tests/support/application_server.h"
#include "tests/support/child_process.h"
#include "tests/support/printer_stream.h"
#include "tests/support/scratch_directory.h"

// Copies of a document, whatever sends it and whatever its format: the program's own submit -n
// and ipptool's copies, each received stream holding exactly that many copies of the pages,
// collated unless the job asks otherwise; and the printer saying it prints copies, for raster
// too.

namespace {

using namespace printer_app_tests;
using test_support::ExitStatus;
using test_support::write_file;

using Served = ServedPrinter;

// A document of one format, written to path; its pages as the printer receives one copy.
struct Format {
    const char* name;
    const char* mime_type;
    const char* file;
    std::function<void(const std::string& path)> write;
};

const Picture& photo()
{
    static const Picture picture = test_support::random_picture(240, 160, 11);
    return picture;
}

// A raster page as wide as US Letter at 150 dpi, printed at its size.
const Picture& raster_page()
{
    static const Picture picture = test_support::random_picture(1275, 120, 12);
    return picture;
}

std::vector<Format> formats()
{
    return {
        {"JPEG", "image/jpeg", "photo.jpg", [](const std::string& path) { write_jpeg(path, photo()); }},
        {"PNG", "image/png", "photo.png", [](const std::string& path) { write_png(path, photo()); }},
        {"BMP", "image/bmp", "photo.bmp",
         [](const std::string& path) {
             write_file(path, test_support::encode_bitmap(photo(), test_support::RowOrder::BOTTOM_UP));
         }},
        {"PWG raster", "image/pwg-raster", "page.pwg",
         [](const std::string& path) { write_pwg_raster(path, {raster_page()}, 150, RasterColour::SRGB); }},
        {"Apple raster", "image/urf", "page.urf",
         [](const std::string& path) { write_apple_raster(path, {raster_page()}, 150, RasterColour::SGRAY); }},
        {"printer stream", "application/vnd.voltena-stream", "photo.prn",
         [](const std::string& path) { write_file(path, voltena_stream_of(photo())); }},
    };
}

// The job's stream holds copies copies of its one page, each the same as the first, and
// nothing more.
void expect_copies_of_one_page(const std::vector<uint8_t>& stream, size_t copies, const char* format)
{
    const PageStreams streams = split_pages(stream);
    EXPECT_TRUE(streams.rest.empty()) << format << ": " << streams.rest.size() << " bytes after the last page";
    ASSERT_EQ(streams.pages.size(), copies) << format;
    for (size_t copy = 1; copy < copies; ++copy)
        EXPECT_TRUE(streams.pages[copy] == streams.pages[0]) << format << ": copy " << copy + 1;
}

// ipptool's print-job.test, asking for copies copies.
std::vector<uint8_t> print_job_test_with_copies(int copies)
{
    const std::vector<uint8_t> packaged = test_support::read_file(PRINT_JOB_TEST);
    std::string test(packaged.begin(), packaged.end());
    const std::string one_copy = "ATTR integer copies 1";
    const size_t at = test.find(one_copy);
    if (at == std::string::npos)
        throw std::runtime_error(std::string(PRINT_JOB_TEST) + " asks for no copies");
    test.replace(at, one_copy.size(), "ATTR integer copies " + std::to_string(copies));
    return {test.begin(), test.end()};
}

TEST(Copies, SubmitDashNPrintsThatManyCopiesOfEveryFormat)
{
    Served served;
    const std::vector<Format> cases = formats();
    for (size_t index = 0; index < cases.size(); ++index) {
        const Format& format = cases[index];
        const std::string path = served.path(format.file);
        format.write(path);
        const test_support::ChildOutcome submitted =
            served.server.run({"submit", "-d", "photo", "-n", "2", path});
        ASSERT_EQ(submitted.status, ExitStatus::exited(0)) << format.name << ": " << submitted.standard_error;
        const int job = std::atoi(submitted.standard_output.c_str() + submitted.standard_output.rfind('-') + 1);
        const IppAnswer ended = served.server.wait_for_job_end(job);
        EXPECT_EQ(ended["job-state"], "completed") << format.name << ": " << ended["job-state-message"];
        expect_copies_of_one_page(served.printer.wait_for_jobs(index + 1).at(index), 2, format.name);
    }
    // The one-copy stream is the document's own: the copies are of the page, not of something else.
    const auto jobs = served.printer.wait_for_jobs(cases.size());
    EXPECT_TRUE(split_pages(jobs[2]).pages.at(0) == voltena_stream_of(photo())) << "BMP";
    EXPECT_TRUE(split_pages(jobs[5]).pages.at(0) == voltena_stream_of(photo())) << "printer stream";
    EXPECT_TRUE(split_pages(jobs[3]).pages.at(0) == voltena_stream_of(raster_page())) << "PWG raster";
}

TEST(Copies, IpptoolCopiesPrintsThatManyCopiesOfEveryFormat)
{
    Served served;
    write_file(served.path("copies.test"), print_job_test_with_copies(3));
    const std::vector<Format> cases = formats();
    for (size_t index = 0; index < cases.size(); ++index) {
        const Format& format = cases[index];
        const std::string path = served.path(format.file);
        format.write(path);
        const test_support::ChildOutcome ipptool = test_support::run_child(
            {.arguments = {"ipptool", "-t", "-f", path, "-d", std::string("filetype=") + format.mime_type,
                           served.server.printer_uri(), served.path("copies.test")}});
        ASSERT_EQ(ipptool.status, ExitStatus::exited(0)) << format.name << ": " << ipptool.standard_output;
        const IppAnswer ended = served.server.wait_for_job_end(static_cast<int>(index + 1));
        EXPECT_EQ(ended["job-state"], "completed") << format.name << ": " << ended["job-state-message"];
        expect_copies_of_one_page(served.printer.wait_for_jobs(index + 1).at(index), 3, format.name);
    }
}

// A raster document is read once, as it arrives; its copies are still whole documents, one after
// the other, each page in its place; or each page twice over, when the job asks for its copies
// uncollated.
TEST(Copies, CopiesOfARasterDocumentOfSeveralPagesAreCollatedUnlessAskedOtherwise)
{
    const std::vector<Picture> pages = {test_support::random_picture(1275, 90, 21),
                                        test_support::random_picture(1275, 60, 22),
                                        test_support::random_picture(1275, 30, 23)};
    const struct {
        const char* handling;  // multiple-document-handling, if any
        size_t pages[6];       // the document's page on each sheet
    } cases[] = {{nullptr, {0, 1, 2, 0, 1, 2}},
                 {"separate-documents-collated-copies", {0, 1, 2, 0, 1, 2}},
                 {"separate-documents-uncollated-copies", {0, 0, 1, 1, 2, 2}}};
    Served served;
    write_pwg_raster(served.path("pages.pwg"), pages, 150, RasterColour::SRGB);
    for (size_t index = 0; index < std::size(cases); ++index) {
        const auto& copies_case = cases[index];
        const char* const asked = copies_case.handling != nullptr ? copies_case.handling : "no handling";
        std::vector<std::pair<std::string, std::string>> attributes = {{"copies", "2"}};
        if (copies_case.handling != nullptr)
            attributes.emplace_back("multiple-document-handling", copies_case.handling);
        const IppAnswer sent = served.server.print_job(served.path("pages.pwg"), "image/pwg-raster", attributes);
        ASSERT_LT(sent.status, 0x0100) << asked << ": " << sent.status_text;
        const IppAnswer ended = served.server.wait_for_job_end(static_cast<int>(index + 1));
        EXPECT_EQ(ended["job-state"], "completed") << asked << ": " << ended["job-state-message"];
        EXPECT_EQ(ended["job-impressions-completed"], "6") << asked;
        const PageStreams streams = split_pages(served.printer.wait_for_jobs(index + 1).at(index));
        ASSERT_EQ(streams.pages.size(), 6u) << asked;
        EXPECT_TRUE(streams.rest.empty()) << asked;
        for (size_t sheet = 0; sheet < streams.pages.size(); ++sheet)
            EXPECT_TRUE(streams.pages[sheet] == voltena_stream_of(pages[copies_case.pages[sheet]]))
                << asked << ": sheet " << sheet + 1;
    }
}

// Copies of a raster document printing: a cancel ends them within seconds, the page in hand
// ended cleanly, and nothing of the kept pages is left in the spool directory.
TEST(Copies, ACancelEndsTheCopiesOfARasterDocumentAndNothingIsLeftBehind)
{
    Served served;
    const Picture page = test_support::random_picture(1275, 1650, 31);
    write_pwg_raster(served.path("page.pwg"), {page}, 150, RasterColour::SRGB);
    std::thread client([&served] {
        served.server.print_job(served.path("page.pwg"), "image/pwg-raster", {{"copies", "999"}});
    });
    const size_t page_bytes = voltena_stream_of(page).size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (served.printer.bytes_received() < 3 * page_bytes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const test_support::ChildOutcome cancelled = served.server.run({"cancel", "-d", "photo", "-j", "1"});
    EXPECT_EQ(cancelled.status, ExitStatus::exited(0)) << cancelled.standard_error;
    const IppAnswer ended = served.server.wait_for_job_end(1, 10);
    client.join();
    EXPECT_EQ(ended["job-state"], "canceled") << ended["job-state-message"];

    const PageStreams streams = split_pages(served.printer.wait_for_jobs(1).at(0));
    EXPECT_TRUE(streams.rest.empty()) << "the page in hand ends with the closing sequence";
    EXPECT_GE(streams.pages.size(), 3u);
    EXPECT_LT(streams.pages.size(), 999u);
    for (size_t copy = 0; copy + 1 < streams.pages.size(); ++copy)
        EXPECT_TRUE(streams.pages[copy] == streams.pages[0]) << "copy " << copy + 1;
    for (const auto& entry : std::filesystem::directory_iterator(served.path("spool")))
        EXPECT_NE(entry.path().extension(), ".copies") << entry.path();
}

TEST(Copies, ACopyCountSubmitCannotSendIsRefusedBeforeAnythingIsSent)
{
    Served served;
    const std::string path = served.path("photo.bmp");
    write_file(path, test_support::encode_bitmap(photo(), test_support::RowOrder::BOTTOM_UP));
    for (const char* count : {"0", "1000", "2x", "-1", "", "99999999999"}) {
        const test_support::ChildOutcome submitted = served.server.run({"submit", "-d", "photo", "-n", count, path});
        EXPECT_EQ(submitted.status, ExitStatus::exited(1)) << "-n '" << count << "'";
        EXPECT_NE(submitted.standard_error.find("Bad copy count '" + std::string(count) +
                                                "' after '-n': a whole number from 1 to 999."),
                  std::string::npos)
            << submitted.standard_error;
    }
    // A printer named -n is a printer's name, not a count.
    const test_support::ChildOutcome named = served.server.run({"submit", "-d", "-n", path});
    EXPECT_EQ(named.standard_error.find("Bad copy count"), std::string::npos) << named.standard_error;
    EXPECT_EQ(served.printer.bytes_received(), 0u);
}

TEST(Copies, ThePrinterSaysItPrintsCopiesOfEveryFormat)
{
    Served served;
    for (const std::string format : {"", "image/pwg-raster", "image/urf", "image/jpeg"}) {
        const IppAnswer answer = served.server.printer_attributes("photo", format);
        const std::string asked = format.empty() ? "no format" : format;
        EXPECT_EQ(answer["copies-supported"], "1-999") << asked;
        EXPECT_EQ(answer["copies-default"], "1") << asked;
        // The Apple raster capabilities, with the one that says copies are printed, once.
        const std::string urf = "," + answer["urf-supported"] + ",";
        EXPECT_NE(urf.find(",CP255,"), std::string::npos) << asked << ": " << urf;
        EXPECT_EQ(urf.find(",CP255,"), urf.rfind(",CP255,")) << asked << ": " << urf;
        EXPECT_NE(urf.find(",SRGB24,"), std::string::npos) << asked << ": " << urf;
    }
}

}  // namespace
