/*
 * Lets the progress line write to a temporary file and then checks the raw bytes, reading them
 * only after the line has gone out of scope, since that is when it wipes itself.
 */
#include "preview/progress_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string contents(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    // As an int, c keeps EOF apart from a byte of 0xFF.
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    return text;
}

TEST(PreviewProgressLine, RewritesOneLineAsThePercentageChangesAndWipesItAtTheEnd)
{
    const std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
    ASSERT_TRUE(file);
    {
        preview::ProgressLine progress(file.get(), true, "writing x.png");
        // Four steps make one percent: 1 of 400 still shows 0%, 200 shows 50% and 400 shows 100%.
        for (uint64_t done = 1; done <= 400; ++done)
            progress.update(done, 400);
    }
    const std::string text = contents(file.get());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.rfind("\rwriting x.png:   0%", 0), 0u);
    EXPECT_NE(text.find("\rwriting x.png:  50%"), std::string::npos);
    EXPECT_NE(text.find("\rwriting x.png: 100%"), std::string::npos);
    // Once per percent from 0 to 100, not once per line.
    size_t updates = 0;
    for (size_t at = text.find("writing"); at != std::string::npos; at = text.find("writing", at + 1))
        ++updates;
    EXPECT_EQ(updates, 101u);
    // The label with its percentage is 19 characters, so the wipe is a carriage return, 19 spaces
    // and a carriage return, 21 bytes.
    const std::string wipe = "\r" + std::string(std::string("writing x.png: 100%").size(), ' ') + "\r";
    ASSERT_GE(text.size(), wipe.size());
    EXPECT_EQ(text.substr(text.size() - wipe.size()), wipe);
}

TEST(PreviewProgressLine, StaysSilentWhenOffOrNotOnATerminal)
{
    const std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
    ASSERT_TRUE(file);
    {
        preview::ProgressLine progress(file.get(), false, "writing x.png");
        progress.update(1, 2);
        progress.update(2, 2);
    }
    EXPECT_EQ(contents(file.get()), "");
    // Even 2^40 is not worth showing here, as a temporary file is no terminal.
    EXPECT_FALSE(preview::progress_worth_showing(uint64_t{1} << 40, file.get()));
}

}  // namespace
