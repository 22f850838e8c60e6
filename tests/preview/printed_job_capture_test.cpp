/*
 * Sends a job of three pages through the printer application and checks the preview program on the
 * bytes the printer received. The job is saved as one capture and previewed whole, then cut into
 * pages that are saved and previewed one by one, and both drawings of a page must show no
 * difference. The order matters: the capture is taken only once the job has completed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/preview/png_file.h"
#include "tests/printer_app/documents.h"
#include "tests/support/application_server.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_directory.h"

// What the printer application sends for a job of several pages is a capture the preview
// draws page by page, each page as it is drawn alone.

namespace {

using namespace printer_app_tests;
using test_support::ChildOutcome;
using test_support::ExitStatus;

ChildOutcome run_preview(const std::string& stream)
{
    return test_support::run_child({.arguments = {VOLTENA_PREVIEW_PROGRAM, stream}});
}

TEST(PrintedJobCapture, EachPageOfAThreePageJobIsDrawnAsItIsAlone)
{
    // Heights of 40, 30 and 20 rows keep the pages apart, so a drawing under another page's number
    // cannot match.
    const std::vector<Picture> pages = {test_support::random_picture(1275, 40, 51),
                                        test_support::random_picture(1275, 30, 52),
                                        test_support::random_picture(1275, 20, 53)};
    ServedPrinter served;
    write_pwg_raster(served.path("pages.pwg"), pages, 150, RasterColour::SRGB);
    const IppAnswer sent = served.server.print_job(served.path("pages.pwg"), "image/pwg-raster", {});
    // IPP status codes below 0x0100 report success, including success with some attributes ignored
    // or substituted.
    ASSERT_LT(sent.status, 0x0100) << sent.status_text;
    const IppAnswer ended = served.server.wait_for_job_end(1);
    ASSERT_EQ(ended["job-state"], "completed") << ended["job-state-message"];
    const std::vector<uint8_t> job = served.printer.wait_for_jobs(1).at(0);
    const std::string capture = served.path("job.prn");
    test_support::write_file(capture, job);

    const ChildOutcome preview = run_preview(capture);

    ASSERT_EQ(preview.status, ExitStatus::exited(0)) << preview.standard_error;
    EXPECT_EQ(preview.standard_error, "");
    EXPECT_NE(preview.standard_output.find(", " + std::to_string(job.size()) + " bytes, 3 pages\n"), std::string::npos)
        << preview.standard_output;
    const PageStreams streams = split_pages(job);
    ASSERT_EQ(streams.pages.size(), 3u);
    for (size_t page = 0; page < streams.pages.size(); ++page) {
        const std::string number = std::to_string(page + 1);
        EXPECT_NE(preview.standard_output.find("page " + number + ":        " +
                                               std::to_string(streams.pages[page].size()) + " bytes at offset "),
                  std::string::npos)
            << preview.standard_output;
        const std::string alone = served.path("page " + number + ".prn");
        test_support::write_file(alone, streams.pages[page]);
        const ChildOutcome drawn_alone = run_preview(alone);
        ASSERT_EQ(drawn_alone.status, ExitStatus::exited(0)) << drawn_alone.standard_error;
        // A capture of several pages gives one PNG per page, numbered from 1, as job.prn-2.png; a
        // page previewed alone gives page 2.prn.png, without a number of its own.
        EXPECT_EQ(preview_tests::first_difference(preview_tests::read_png(alone + ".png"),
                                                  preview_tests::read_png(capture + "-" + number + ".png")),
                  "")
            << "page " << number;
    }
}

}  // namespace
