#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "printer_app/documents/kept_raster_pages.h"

// The pages of a raster document kept for its further copies, in an unnamed file: read back as
// they were written, only whole pages, and no more than the bound, whose refusal says why.

namespace {

using printer_app::KeptRasterPages;
using printer_app::PixelLayout;

int unnamed_file()
{
    return open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

std::vector<uint8_t> line_of(uint32_t width, PixelLayout layout, uint32_t y, uint32_t page)
{
    std::vector<uint8_t> line(static_cast<size_t>(width) * static_cast<size_t>(layout));
    for (size_t k = 0; k < line.size(); ++k)
        line[k] = static_cast<uint8_t>(k * 7 + y * 13 + page * 101);
    return line;
}

void keep_page(KeptRasterPages& kept, uint32_t width, uint32_t height, PixelLayout layout, uint32_t page,
               uint32_t lines)
{
    kept.begin_page(width, height, layout, 150);
    for (uint32_t y = 0; y < lines; ++y)
        kept.add_line(y, line_of(width, layout, y, page).data());
    kept.end_page();
}

TEST(KeptRasterPages, WholePagesReadBackAsTheyArrivedAndAPageCutShortIsNotKept)
{
    KeptRasterPages kept(unnamed_file(), "");
    keep_page(kept, 300, 4, PixelLayout::RGB, 0, 4);
    keep_page(kept, 200, 3, PixelLayout::GRAY, 1, 2);  // cut short: not printed, not kept
    keep_page(kept, 100, 5, PixelLayout::GRAY, 2, 5);
    ASSERT_TRUE(kept.failure().empty()) << kept.failure();
    ASSERT_EQ(kept.pages().size(), 2u);
    const uint32_t numbers[] = {0, 2};
    for (size_t index = 0; index < kept.pages().size(); ++index) {
        const KeptRasterPages::Page& page = kept.pages()[index];
        for (uint32_t y = 0; y < page.height; ++y) {
            std::vector<uint8_t> line(static_cast<size_t>(page.width) * static_cast<size_t>(page.layout));
            ASSERT_TRUE(kept.read_line(page, y, line.data()));
            EXPECT_EQ(line, line_of(page.width, page.layout, y, numbers[index])) << "page " << index << ", line " << y;
        }
    }
}

TEST(KeptRasterPages, APageBeyondTheBoundOrAFileThatCannotBeMadeKeepsNoMoreAndSaysWhy)
{
    // Two pages of 300 x 4 x 3 bytes fit in 8000; the third does not.
    KeptRasterPages bounded(unnamed_file(), "", 8000);
    for (uint32_t page = 0; page < 3; ++page)
        keep_page(bounded, 300, 4, PixelLayout::RGB, page, 4);
    EXPECT_EQ(bounded.pages().size(), 2u);
    EXPECT_EQ(bounded.failure(), "the document is larger than the 8000 bytes kept for its copies");

    KeptRasterPages unmade(-1, "No space left on device");
    keep_page(unmade, 300, 4, PixelLayout::RGB, 0, 4);
    EXPECT_TRUE(unmade.pages().empty());
    EXPECT_EQ(unmade.failure(), "the copies' file could not be made (No space left on device)");

    // A file that takes no writes.
    KeptRasterPages unwritable(open("/dev/null", O_RDONLY | O_CLOEXEC), "");
    keep_page(unwritable, 300, 4, PixelLayout::RGB, 0, 4);
    EXPECT_TRUE(unwritable.pages().empty());
    EXPECT_EQ(unwritable.failure().rfind("the copies' file could not be written (", 0), 0u) << unwritable.failure();
}

}  // namespace
