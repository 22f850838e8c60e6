/*
 * Draws a received page stream into red, green and blue dots and measures areas of it. The
 * constructor parses and renders the page once, and the measurements then read the stored dots
 * without changing them. dots_of turns a box in PDF points into the dots it should cover, ready
 * for tally or dark_bands, which cut a box to the page before scanning it.
 */
#include "tests/cups/printed_page.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>

#include "preview/preview_picture.h"
#include "printer/host/stream_parser.h"

namespace cups_tests {

namespace {

// The page fitted inside the quarter-inch margins, as a picture is: 1275 dots wide at 150 dpi
// into the 1200 between them, centred down the 1575 between the others (1552 of them).
constexpr double DOTS_PER_POINT = 150.0 / 72.0 * 1200 / 1275;
constexpr double LETTER_HEIGHT = 792;
// A quarter inch is 37.5 dots at 150 dpi, taken as 37; the top adds 11, about half of the 23 dots
// left over when 1552 are centred in 1575.
constexpr double LEFT = 37, TOP = 48;

}  // namespace

DotBox dots_of(const PointBox& box, int64_t inset)
{
    // PDF heights grow upwards from the bottom edge and dots downwards from the top, hence the
    // subtraction. The whole page, 0 to 612 by 0 to 792 points, becomes 37 to 1237 across and 48
    // to 1601 down. An inset too large for its box leaves left beyond right, which tally refuses.
    return {std::llround(LEFT + box.left * DOTS_PER_POINT) + inset,
            std::llround(TOP + (LETTER_HEIGHT - box.top) * DOTS_PER_POINT) + inset,
            std::llround(LEFT + box.right * DOTS_PER_POINT) - inset,
            std::llround(TOP + (LETTER_HEIGHT - box.bottom) * DOTS_PER_POINT) - inset};
}

PrintedPage::PrintedPage(const std::vector<uint8_t>& page)
{
    const printer_stream::ParsedStream parsed = printer_stream::parse_stream(page);
    if (parsed.end != printer_stream::StreamEnd::COMPLETE)
        throw std::invalid_argument("not a complete page stream");
    // The page as the bitmap showed it: its rows arrive bottom row first.
    const preview::PreviewPicture picture(page, parsed.rows, preview::Orientation::AS_PICTURED);
    width_ = static_cast<int64_t>(picture.width());
    height_ = static_cast<int64_t>(picture.height());
    dots_.resize(static_cast<size_t>(width_ * height_ * 3));
    for (int64_t y = 0; y < height_; ++y)
        picture.draw_line(static_cast<uint64_t>(y),
                          std::span<uint8_t>(dots_).subspan(static_cast<size_t>(y * width_ * 3), static_cast<size_t>(width_ * 3)));
}

bool PrintedPage::dark(int64_t x, int64_t y) const
{
    // The weights follow the eye's sensitivity, so pure red (about 76) and pure blue (about 29)
    // count as dark, but pure green (about 150) does not.
    const uint8_t* rgb = dot(x, y);
    return 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2] < 128;
}

Tally PrintedPage::tally(const DotBox& box) const
{
    Tally tally;
    const int64_t left = std::max<int64_t>(box.left, 0), right = std::min(box.right, width_);
    const int64_t top = std::max<int64_t>(box.top, 0), bottom = std::min(box.bottom, height_);
    // An empty box would make the divisions below divide by zero.
    if (left >= right || top >= bottom)
        throw std::invalid_argument("a box outside the page");
    double count = 0;
    for (int64_t y = top; y < bottom; ++y) {
        for (int64_t x = left; x < right; ++x) {
            const uint8_t* rgb = dot(x, y);
            tally.red += rgb[0];
            tally.green += rgb[1];
            tally.blue += rgb[2];
            tally.dark += dark(x, y) ? 1 : 0;
            // The smallest sample decides, so a tinted dot such as 255, 255, 200 is not paper.
            // Dots between paper and dark count towards neither fraction.
            tally.paper += std::min({rgb[0], rgb[1], rgb[2]}) >= 235 ? 1 : 0;
            ++count;
        }
    }
    for (double* sum : {&tally.red, &tally.green, &tally.blue, &tally.dark, &tally.paper})
        *sum /= count;
    return tally;
}

PrintedPage::Extent PrintedPage::extent_of(uint8_t red, uint8_t green, uint8_t blue) const
{
    auto near = [](uint8_t a, uint8_t b) { return std::abs(int{a} - int{b}) < 70; };
    Extent extent;
    for (int64_t y = 0; y < height_; ++y) {
        for (int64_t x = 0; x < width_; ++x) {
            const uint8_t* rgb = dot(x, y);
            if (!near(rgb[0], red) || !near(rgb[1], green) || !near(rgb[2], blue))
                continue;
            // The starting box is inside out, so the first match sets all four sides: a lone dot
            // at 5, 7 gives 5, 7, 6, 8. With no match the box stays inside out and dots is 0.
            extent.box = {std::min(extent.box.left, x), std::min(extent.box.top, y), std::max(extent.box.right, x + 1),
                          std::max(extent.box.bottom, y + 1)};
            ++extent.dots;
        }
    }
    return extent;
}

int PrintedPage::dark_bands(const DotBox& box) const
{
    int bands = 0;
    bool in_band = false;
    for (int64_t y = std::max<int64_t>(box.top, 0); y < std::min(box.bottom, height_); ++y) {
        bool any = false;
        for (int64_t x = std::max<int64_t>(box.left, 0); x < std::min(box.right, width_) && !any; ++x)
            any = dark(x, y);
        // A band is counted where a dark row follows a clear one: rows dark, dark, clear, dark
        // make 2. Since in_band starts false, text cut by the box's top edge counts too.
        bands += any && !in_band ? 1 : 0;
        in_band = any;
    }
    return bands;
}

}  // namespace cups_tests
