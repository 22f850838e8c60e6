#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "job/job_messages.h"
#include "preview/command_line.h"
#include "tests/support/child_process.h"

namespace {

using test_support::ChildOutcome;
using test_support::ExitStatus;
using test_support::run_child;

const std::string VOLTENA_PAGE = SOURCE_DIR "/man/voltena.1";
const std::string PREVIEW_PAGE = SOURCE_DIR "/man/voltena-preview.1";

// The page as plain text on one long line, runs of white space made one space.
std::string rendered(const std::string& page)
{
    const ChildOutcome groff =
        run_child({.arguments = {"groff", "-man", "-Tascii", "-rLL=5000n", "-rHY=0", "-P-cbu", page}});
    EXPECT_EQ(groff.status, ExitStatus::exited(0)) << groff.standard_error;
    return std::regex_replace(groff.standard_output, std::regex("\\s+"), " ");
}

// A message format as a pattern: its line ends dropped, each conversion any word, so the page
// may show it with a placeholder or an example value.
std::regex pattern_of(std::string format)
{
    format = std::regex_replace(format, std::regex("[\\r\\n]+"), " ");
    format = std::regex_replace(format, std::regex("^ +| +$"), "");
    format = std::regex_replace(format, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&");
    format = std::regex_replace(format, std::regex("%[0-9]*l?[dsX]"), "\\s*\\S+?");
    format = std::regex_replace(format, std::regex(" +"), "\\s+");
    return std::regex(format);
}

// Every file in man/ is a page that reads as it stands in the source tree, as man -l reads it: an
// alias page that names another relative to an installed tree (.so man1/...) does not.
TEST(ManPage, EveryPageInTheSourceTreeRendersWithoutWarnings)
{
    std::vector<std::string> pages;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(SOURCE_DIR "/man"))
        pages.push_back(entry.path().string());
    ASSERT_FALSE(pages.empty());
    for (const std::string& page : pages) {
        const ChildOutcome groff = run_child({.arguments = {"groff", "-man", "-Tutf8", "-ww", "-z", page}});
        EXPECT_EQ(groff.status, ExitStatus::exited(0)) << page;
        EXPECT_EQ(groff.standard_error, "") << page;
        EXPECT_NE(rendered(page).find("SYNOPSIS"), std::string::npos) << page << " is not a manual page";
    }
    EXPECT_EQ(rendered(SOURCE_DIR "/man/VOLTENAX.1"), rendered(VOLTENA_PAGE)) << "VOLTENAX(1) is voltena(1)";
}

TEST(ManPage, ShowsEveryTextTheJobWrites)
{
    const std::string page = rendered(VOLTENA_PAGE);
    const char* const texts[] = {
        BANNER, MODE_LINE_DOSV, MODE_LINE_PC98, FILE_OPEN_ERROR, FILE_READ_ERROR, NOT_BMP_FILE,
        COMPRESSED_NOT_SUPPORTED, MULTIPLANE_NOT_SUPPORTED, ONLY_24BIT_SUPPORTED, WIDTH_NOT_SUPPORTED,
        HEIGHT_NOT_SUPPORTED, FILE_SIZE_LINE, SIZE_LINE, PROGRESS_LINE, PIXEL_READ_ERROR,
    };
    for (const char* text : texts)
        EXPECT_TRUE(std::regex_search(page, pattern_of(text))) << "voltena(1) does not show: " << text;
}

TEST(ManPage, ShowsThePreviewsUsageLine)
{
    EXPECT_TRUE(std::regex_search(rendered(PREVIEW_PAGE), pattern_of(preview::USAGE)));
}

}  // namespace
