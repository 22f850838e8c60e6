#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "preview/page_thumbnails.h"
#include "tests/preview/png_file.h"
#include "tests/printer_app/documents.h"
#include "tests/support/application_server.h"
#include "tests/support/printer_stream.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/wait_until.h"

// The small pictures of the pages a job sent, on its web page and the Job Messages page of a
// real server, against the stream the printer received.

namespace {

using namespace printer_app_tests;
using preview::PageThumbnail;
using preview_tests::Dots;

// A page of a colour along its top, paper below.
Picture banded_page(const Pixel& colour)
{
    Picture page{1275, {}};
    for (int32_t y = 0; y < 160; ++y)
        page.rows.emplace_back(1275, y < 40 ? colour : Pixel{255, 255, 255});
    return page;
}

// The pages drawn small from what the printer received, as a person would draw them.
std::vector<Dots> drawn_from(const std::vector<uint8_t>& received)
{
    std::vector<Dots> pages;
    preview::PageThumbnails drawing([&pages](const PageThumbnail& page) {
        pages.push_back(Dots{page.width, page.height, page.rgb});
    });
    drawing.take(received);
    drawing.end();
    return pages;
}

// The picture served for a page of a job, read back; empty if there is none.
Dots served_picture(const ServedPrinter& served, int job, size_t page)
{
    const std::string png =
        served.server.web_page("/photo/page-picture?job=" + std::to_string(job) + "&page=" + std::to_string(page));
    if (png.empty())
        return {};
    const std::string path = served.path("page-" + std::to_string(job) + "-" + std::to_string(page) + ".png");
    test_support::write_file(path, std::vector<uint8_t>(png.begin(), png.end()));
    return preview_tests::read_png(path);
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

size_t files_in(const std::string& directory)
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        static_cast<void>(entry);
        ++count;
    }
    return count;
}

TEST(PagePictures, EachPageReceivedIsPicturedOnTheJobsPagesAsItWasSentAndKeptOverARestart)
{
    ServedPrinter served;
    const Pixel colours[] = {{220, 20, 30}, {20, 160, 40}, {30, 40, 200}};
    std::vector<Picture> pages;
    for (const Pixel& colour : colours)
        pages.push_back(banded_page(colour));
    const std::string document = served.path("three.pwg");
    write_pwg_raster(document, pages, 150, RasterColour::SRGB);
    const int job = served.server.submit(document);
    EXPECT_EQ(served.server.wait_for_job_end(job)["job-state"], "completed");
    const std::vector<std::vector<uint8_t>> received = served.printer.wait_for_jobs(1);
    ASSERT_EQ(received.size(), 1u);
    const std::vector<Dots> expected = drawn_from(received[0]);
    ASSERT_EQ(expected.size(), 3u);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "as printed" : "after a restart");
        const std::string id = std::to_string(job);
        const std::string page = served.server.web_page("/photo/job?id=" + id);
        EXPECT_NE(page.find("completed"), std::string::npos) << page;
        const std::string messages = served.server.web_page("/photo/messages");
        EXPECT_NE(messages.find("href=\"/photo/job?id=" + id + "\""), std::string::npos) << messages;
        for (size_t number = 1; number <= 3; ++number) {
            const std::string source = "src=\"/photo/page-picture?job=" + id + "&amp;page=" + std::to_string(number) + "\"";
            EXPECT_EQ(count_of(page, source), 1u) << page;
            EXPECT_EQ(count_of(messages, source), 1u) << messages;
            const Dots picture = served_picture(served, job, number);
            // 1275 x 160 dots, small: the band is the picture's top fifth, in the page's colour.
            ASSERT_EQ(picture.width, 160u);
            ASSERT_EQ(picture.height, 20u);
            EXPECT_EQ(preview_tests::first_difference(expected[number - 1], picture), "") << "page " << number;
            const Pixel colour = colours[number - 1];
            EXPECT_EQ(std::vector<uint8_t>(picture.rgb.begin(), picture.rgb.begin() + 3),
                      (std::vector<uint8_t>{colour.red, colour.green, colour.blue}));
            EXPECT_EQ(std::vector<uint8_t>(picture.rgb.end() - 3, picture.rgb.end()),
                      (std::vector<uint8_t>{255, 255, 255}));
        }
        EXPECT_TRUE(served.server.web_page("/photo/page-picture?job=" + id + "&page=4").empty());
        if (run == 0) {
            served.server.stop_with(SIGTERM, std::chrono::seconds(20));
            served.server.start();
        }
    }

    // A printer deleted takes its jobs with it, and the next job's end lets their pictures go,
    // whatever number its job is given.
    const std::string pictures = served.server.spool_directory() + "/pictures";
    EXPECT_EQ(files_in(pictures), 3u);
    EXPECT_EQ(served.server.run({"delete", "-d", "photo"}).status, test_support::ExitStatus::exited(0));
    served.server.add_printer(served.printer.uri());
    const std::string one = served.path("one.pwg");
    write_pwg_raster(one, {banded_page(colours[0])}, 150, RasterColour::SRGB);
    const int next = served.server.submit(one);
    EXPECT_EQ(served.server.wait_for_job_end(next)["job-state"], "completed");
    EXPECT_EQ(files_in(pictures), 1u);
    EXPECT_EQ(served_picture(served, next, 1).width, 160u);
}

// A document refused before anything was printed, and a printer stream refused at its first
// byte: the job sent nothing, and has no picture.
TEST(PagePictures, NoneForAJobThatSentNothing)
{
    ServedPrinter served;
    const std::string stream = served.path("broken.prn");
    test_support::write_file(stream, test_support::bytes_of("\x1b" "cl" "\x1c" "y,2,8,0,." "\x1c" "h0/0." "\x1c" "e0,0,." "junk"));
    const IppAnswer refused = served.server.print_job(stream, "application/vnd.voltena-stream");
    const int job = std::stoi(refused["job-id"]);
    EXPECT_EQ(served.server.wait_for_job_end(job)["job-state"], "aborted");
    const std::string page = served.server.web_page("/photo/job?id=" + std::to_string(job));
    EXPECT_NE(page.find("Nothing of this job reached the printer."), std::string::npos) << page;
    EXPECT_EQ(page.find("<img src=\"/photo/page-picture"), std::string::npos) << page;
    EXPECT_TRUE(served.server.web_page("/photo/page-picture?job=" + std::to_string(job) + "&page=1").empty());
    // No job, or none by that number, is not found.
    for (const char* path : {"/photo/job", "/photo/job?id=99", "/photo/job?id=-1", "/photo/job?id=1x",
                             "/photo/page-picture?job=1", "/photo/page-picture?job=1&page=0"})
        EXPECT_TRUE(served.server.web_page(path).empty()) << path;
}

// A job cancelled while the printer takes its first page slowly: the page that went out is
// pictured as far as it went, the copies after it are not.
TEST(PagePictures, ACancelledJobShowsThePagesThatWentOut)
{
    ServedPrinter served;
    // A picture is spooled whole before it prints, so its submission returns at once.
    Picture photo = banded_page({20, 20, 20});
    photo.rows.resize(1650, photo.rows.back());
    const std::string document = served.path("photo.jpg");
    write_jpeg(document, photo);
    constexpr size_t READ_BEFORE_THE_CANCEL = 100000;
    served.printer.pause_after(READ_BEFORE_THE_CANCEL);
    const IppAnswer submitted = served.server.print_job(document, "image/jpeg", {{"copies", "4"}});
    const int job = std::atoi(submitted["job-id"].c_str());
    ASSERT_GT(job, 0) << submitted.status_text;
    ASSERT_TRUE(test_support::wait_until([&] { return served.printer.bytes_received() >= READ_BEFORE_THE_CANCEL; },
                                         std::chrono::seconds(60)));
    EXPECT_EQ(served.server.run({"cancel", "-d", "photo", "-j", std::to_string(job)}).status,
              test_support::ExitStatus::exited(0));
    served.printer.pause(false);
    EXPECT_EQ(served.server.wait_for_job_end(job)["job-state"], "canceled");
    const std::vector<std::vector<uint8_t>> received = served.printer.wait_for_jobs(1);
    ASSERT_EQ(received.size(), 1u);
    const std::vector<Dots> went_out = drawn_from(received[0]);
    ASSERT_GE(went_out.size(), 1u);

    const std::string page = served.server.web_page("/photo/job?id=" + std::to_string(job));
    const size_t pictured = count_of(page, "<img src=\"/photo/page-picture");
    EXPECT_EQ(pictured, went_out.size()) << page;
    EXPECT_LT(pictured, 4u) << page;
    EXPECT_EQ(preview_tests::first_difference(went_out[0], served_picture(served, job, 1)), "");
}

}  // namespace
