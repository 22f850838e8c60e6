/*
 * Parses printer streams in process, draws them line by line into one buffer and compares the dots
 * with a magnified source picture or with dots worked out by hand. Small pictures with distinct
 * samples make a swapped pixel, row or colour plane show up as a difference.
 */
#include "preview/preview_picture.h"

#include <gtest/gtest.h>

#include "tests/preview/png_file.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/printer_stream.h"

namespace {

using preview::Orientation;
using preview::PreviewPicture;
using preview_tests::Dots;
using test_support::ExpectedStream;
using test_support::Pixel;

// A stream that is not complete fails the test, yet the rows found are still drawn: an ASSERT
// would need a function returning void. Each line gets its own slice of width x 3 bytes.
Dots draw(const std::vector<uint8_t>& bytes, Orientation orientation)
{
    const printer_stream::ParsedStream parsed = printer_stream::parse_stream(bytes);
    EXPECT_EQ(parsed.end, printer_stream::StreamEnd::COMPLETE) << parsed.problem.place << ": " << parsed.problem.expected;
    const PreviewPicture picture(bytes, parsed.rows, orientation);
    Dots dots{static_cast<uint32_t>(picture.width()), static_cast<uint32_t>(picture.height()),
              std::vector<uint8_t>(picture.width() * picture.height() * 3)};
    for (uint64_t y = 0; y < picture.height(); ++y)
        picture.draw_line(y, std::span(dots.rgb).subspan(y * picture.width() * 3, picture.width() * 3));
    return dots;
}

// Dots given top line first, each a pixel or paper.
Dots dots_of(uint32_t width, const std::vector<Pixel>& pixels)
{
    Dots dots{width, static_cast<uint32_t>(pixels.size() / width), {}};
    for (const Pixel& pixel : pixels)
        dots.rgb.insert(dots.rgb.end(), {pixel.red, pixel.green, pixel.blue});
    return dots;
}

constexpr Pixel PAPER{255, 255, 255};

TEST(PreviewPicture, ShowsTheFirstRowReceivedAtTheBottomWithItsPixelsInOrder)
{
    const test_support::Picture picture = test_support::random_picture(5, 3, 7);
    ExpectedStream stream;
    stream.setup().picture_rows(picture, 2).closing();
    const Dots dots = draw(stream.bytes(), Orientation::AS_PICTURED);
    EXPECT_EQ(preview_tests::first_difference(preview_tests::magnified(picture, 2), dots), "");
}

TEST(PreviewPicture, AsReceivedShowsTheBytesInTheirOrderTurnedHalfARound)
{
    const Pixel a{1, 2, 3}, b{4, 5, 6}, c{7, 8, 9}, d{10, 11, 12};
    // Pictured: top row a b, bottom row c d. Received: c d's row first, each from its right.
    ExpectedStream stream;
    stream.setup().picture_rows(test_support::Picture{2, {{a, b}, {c, d}}}, 1).closing();
    EXPECT_EQ(draw(stream.bytes(), Orientation::AS_RECEIVED), dots_of(2, {d, c, b, a}));
}

TEST(PreviewPicture, LeftAlignsRowsOfDifferentWidthsOnPaperAsWideAsTheWidest)
{
    // Two pixels at 2 x 2 take 4 dots and three at 1 x 1 take 3, leaving one dot of paper. It
    // stays on the right in both orientations: the turn reverses the pixels of a row, not the side
    // the row is aligned to.
    const Pixel a{1, 2, 3}, b{4, 5, 6}, c{7, 8, 9}, d{10, 11, 12}, e{13, 14, 15};
    ExpectedStream stream;
    // Received first, so drawn at the bottom: two pixels at 2 x 2; then three pixels at 1 x 1.
    stream.setup().row({a, b}, 2, "wide row").row({c, d, e}, 1, "narrow row").closing();
    const Dots pictured = dots_of(4, {c, d, e, PAPER,  //
                                      a, a, b, b,      //
                                      a, a, b, b});
    EXPECT_EQ(draw(stream.bytes(), Orientation::AS_PICTURED), pictured);

    const Dots received = dots_of(4, {b, b, a, a,  //
                                      b, b, a, a,  //
                                      e, d, c, PAPER});
    EXPECT_EQ(draw(stream.bytes(), Orientation::AS_RECEIVED), received);
}

TEST(PreviewPicture, DrawsSeparateMagnificationsAcrossAndDown)
{
    // The six samples are three planes of two: red 4 1, green 5 2, blue 6 3. Unequal ratios tell
    // the axes apart: 2 pixels x 3 = 6 dots across, 1 row x 2 = 2 lines down.
    const Pixel a{1, 2, 3}, b{4, 5, 6};
    ExpectedStream stream;
    // Samples are sent last pixel first: b, then a, in each plane.
    stream.setup().raw(test_support::bytes_of("\x1c" "i2,1,,3/1,2/1,."), "command").raw({4, 1, 5, 2, 6, 3}, "samples");
    stream.closing();
    EXPECT_EQ(draw(stream.bytes(), Orientation::AS_PICTURED), dots_of(6, {a, a, a, b, b, b,  //
                                                                        a, a, a, b, b, b}));
}

}  // namespace
