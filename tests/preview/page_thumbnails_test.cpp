#include "preview/page_thumbnails.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

#include "preview/preview_picture.h"
#include "printer/host/stream_parser.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/printer_stream.h"

namespace {

using preview::PageThumbnail;
using preview::PageThumbnails;
using test_support::ExpectedStream;
using test_support::Picture;
using test_support::Pixel;

// The pages drawn from bytes handed over in pieces of piece bytes (0: all at once).
std::vector<PageThumbnail> draw(const std::vector<uint8_t>& bytes, size_t piece = 0, bool* broken = nullptr)
{
    std::vector<PageThumbnail> pages;
    PageThumbnails drawing([&pages](const PageThumbnail& page) { pages.push_back(page); });
    const std::span<const uint8_t> all(bytes);
    for (size_t at = 0; at < all.size(); at += piece == 0 ? all.size() : piece)
        drawing.take(all.subspan(at, std::min(all.size() - at, piece == 0 ? all.size() : piece)));
    drawing.end();
    if (broken != nullptr)
        *broken = drawing.broken();
    return pages;
}

// A picture of one colour in each quarter.
Picture quarters(int32_t width, int32_t height, const Pixel (&colours)[4])
{
    Picture picture{width, {}};
    for (int32_t y = 0; y < height; ++y) {
        std::vector<Pixel> row;
        for (int32_t x = 0; x < width; ++x)
            row.push_back(colours[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)]);
        picture.rows.push_back(row);
    }
    return picture;
}

std::vector<uint8_t> rgb_of(const Picture& picture)
{
    std::vector<uint8_t> rgb;
    for (const auto& row : picture.rows)
        for (const Pixel& pixel : row)
            rgb.insert(rgb.end(), {pixel.red, pixel.green, pixel.blue});
    return rgb;
}

// The preview's own drawing of a one-page stream, dot for dot.
std::vector<uint8_t> preview_of(const std::vector<uint8_t>& bytes, uint64_t& width, uint64_t& height)
{
    const printer_stream::ParsedStream parsed = printer_stream::parse_stream(bytes);
    const preview::PreviewPicture picture(bytes, parsed.rows, preview::Orientation::AS_PICTURED);
    width = picture.width();
    height = picture.height();
    std::vector<uint8_t> rgb(width * height * 3);
    for (uint64_t y = 0; y < height; ++y)
        picture.draw_line(y, std::span(rgb).subspan(y * width * 3, width * 3));
    return rgb;
}

constexpr Pixel RED{200, 10, 20}, GREEN{30, 180, 40}, BLUE{50, 60, 220}, INK{5, 5, 5};

// A full-width page is four times larger than the grid across and more than it down: its cells
// fold both ways, and the picture still comes out upright, the first row received at the bottom,
// whatever pieces the bytes come in (rows split anywhere, commands split byte by byte).
TEST(PageThumbnails, DrawsAWholePageSmallAndUprightInPiecesOfAnySize)
{
    const Picture page = quarters(1280, 400, {RED, GREEN, BLUE, INK});
    ExpectedStream stream;
    stream.setup().picture_rows(page, 1).closing();
    const std::vector<uint8_t> expected = rgb_of(quarters(160, 50, {RED, GREEN, BLUE, INK}));
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{13}, size_t{3839}, size_t{65536}}) {
        const std::vector<PageThumbnail> pages = draw(stream.bytes(), piece);
        ASSERT_EQ(pages.size(), 1u) << "pieces of " << piece;
        EXPECT_EQ(pages[0].number, 1u);
        EXPECT_EQ(pages[0].rows, 400u);
        EXPECT_TRUE(pages[0].whole);
        ASSERT_EQ(pages[0].width, 160u);
        ASSERT_EQ(pages[0].height, 50u);
        EXPECT_TRUE(pages[0].rgb == expected) << "pieces of " << piece;
    }
}

// Pages no larger than a picture are drawn as the preview draws them, dot for dot: magnified
// pixels, rows narrower than the widest on paper.
TEST(PageThumbnails, ASmallPageIsThePreviewsDrawing)
{
    const Picture picture = test_support::random_picture(6, 5, 11);
    ExpectedStream magnified;
    magnified.setup().picture_rows(picture, 3).closing();
    ExpectedStream narrow_rows;
    narrow_rows.setup()
        .row(picture.rows[0], 2, "wide")
        .row({picture.rows[1].begin(), picture.rows[1].begin() + 2}, 2, "narrow")
        .row(picture.rows[2], 1, "wide at 1")
        .closing();
    for (const ExpectedStream* stream : {&magnified, &narrow_rows}) {
        uint64_t width = 0, height = 0;
        const std::vector<uint8_t> preview = preview_of(stream->bytes(), width, height);
        const std::vector<PageThumbnail> pages = draw(stream->bytes(), 5);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].width, width);
        EXPECT_EQ(pages[0].height, height);
        EXPECT_TRUE(pages[0].rgb == preview);
    }
}

// A magnified picture made exactly picture-sized: each dot of it is one pixel.
TEST(PageThumbnails, EachDotAveragesTheDotsOfThePageItStandsFor)
{
    const Picture picture = test_support::random_picture(160, 30, 3);
    ExpectedStream stream;
    stream.setup().picture_rows(picture, 8).closing();
    const std::vector<PageThumbnail> pages = draw(stream.bytes());
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].width, 160u);
    ASSERT_EQ(pages[0].height, 30u);
    EXPECT_TRUE(pages[0].rgb == rgb_of(picture));
}

// Pages of one colour, whose last line of cells the page's end cuts short: the picture is that
// colour to its edges.
TEST(PageThumbnails, APageOfOneColourIsThatColourToItsEdges)
{
    const Pixel grey{90, 100, 110};
    for (const auto& [width, height] : {std::pair{1275, 1650}, std::pair{1240, 1754}, std::pair{1280, 321}}) {
        ExpectedStream stream;
        const std::vector<Pixel> row(static_cast<size_t>(width), grey);
        stream.setup().picture_rows(Picture{width, std::vector<std::vector<Pixel>>(static_cast<size_t>(height), row)}, 1)
            .closing();
        const std::vector<PageThumbnail> pages = draw(stream.bytes(), 65536);
        ASSERT_EQ(pages.size(), 1u);
        for (size_t at = 0; at < pages[0].rgb.size(); at += 3)
            ASSERT_EQ(std::vector<uint8_t>(pages[0].rgb.begin() + static_cast<std::ptrdiff_t>(at),
                                           pages[0].rgb.begin() + static_cast<std::ptrdiff_t>(at + 3)),
                      (std::vector<uint8_t>{grey.red, grey.green, grey.blue}))
                << width << " x " << height << ", dot " << at / 3;
    }
}

// A page hundreds of thousands of dots long comes out as long as a picture may be, one dot wide.
TEST(PageThumbnails, AVeryLongPageIsBoundedLikeAnyOther)
{
    const Picture strip = quarters(1, 30000, {RED, RED, BLUE, BLUE});
    ExpectedStream stream;
    stream.setup().picture_rows(strip, 8).closing();
    const std::vector<PageThumbnail> pages = draw(stream.bytes());
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, 1u);
    ASSERT_EQ(pages[0].height, PageThumbnail::LONGEST_SIDE);
    EXPECT_EQ(std::vector<uint8_t>(pages[0].rgb.begin(), pages[0].rgb.begin() + 3),
              (std::vector<uint8_t>{RED.red, RED.green, RED.blue}));
    EXPECT_EQ(std::vector<uint8_t>(pages[0].rgb.end() - 3, pages[0].rgb.end()),
              (std::vector<uint8_t>{BLUE.red, BLUE.green, BLUE.blue}));
}

struct Ending {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, bool>> pages;  // the pages drawn: their rows, and whether whole
    bool broken;
};

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> bytes;
    for (const auto& part : parts)
        bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// A stream ends, or breaks, anywhere: each page begun with a row is drawn as far as it came.
TEST(PageThumbnails, APageCutShortOrBrokenIsDrawnAsFarAsItCameAndNothingAfterABreak)
{
    const Picture picture = test_support::random_picture(8, 3, 5);
    ExpectedStream one;
    one.setup().picture_rows(picture, 1).closing();
    const std::vector<uint8_t> page = one.bytes();
    ExpectedStream empty_page;
    empty_page.setup().closing();
    ExpectedStream two_rows;
    two_rows.setup().bottom_rows(picture, 2, 1);
    const std::vector<uint8_t> cut_in_row(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(two_rows.bytes().size() + 10));
    const std::vector<uint8_t> garbage = test_support::bytes_of("%PDF-1.4");

    const Ending endings[] = {
        {"two pages", joined({page, page}), {{3, true}, {3, true}}, false},
        {"a page without rows between two", joined({page, empty_page.bytes(), page}), {{3, true}, {3, true}}, false},
        {"the second page cut inside its third row", joined({page, cut_in_row}), {{3, true}, {2, false}}, false},
        {"the rows of a page never closed", two_rows.bytes(), {{2, false}}, false},
        {"another document after a page", joined({page, garbage, page}), {{3, true}}, true},
        {"a row command broken after two rows", joined({two_rows.bytes(), test_support::bytes_of("\x1ci0")}),
         {{2, false}}, true},
        {"no printer stream at all", garbage, {}, true},
    };
    for (const Ending& ending : endings) {
        bool broken = false;
        const std::vector<PageThumbnail> pages = draw(ending.bytes, 7, &broken);
        std::vector<std::pair<size_t, bool>> found;
        for (size_t i = 0; i < pages.size(); ++i) {
            found.emplace_back(pages[i].rows, pages[i].whole);
            EXPECT_EQ(pages[i].rgb.size(), size_t{pages[i].width} * pages[i].height * 3) << ending.what;
        }
        EXPECT_EQ(found, ending.pages) << ending.what;
        EXPECT_EQ(broken, ending.broken) << ending.what;
    }
}

}  // namespace
