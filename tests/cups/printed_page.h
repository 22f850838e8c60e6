#pragma once

#include <cstdint>
#include <vector>

#include "tests/cups/test_documents.h"

// A page the printer received, drawn by the preview as the printer would print it, in the
// printer's dots (150 to the inch, whatever the resolution the page was sent at and the
// magnification it asked for).

namespace cups_tests {

// A rectangle of dots, from the page's top-left corner; right and bottom excluded.
struct DotBox {
    int64_t left, top, right, bottom;
};

// The dots of a box on a US Letter PDF page as it prints, fitted inside the printer's margins,
// shrunk by inset dots on every side so that edges
// blurred by rendering and scaling stay out of it.
DotBox dots_of(const PointBox& box, int64_t inset = 0);

// What a box of a page holds.
struct Tally {
    double red = 0, green = 0, blue = 0;  // mean of each colour, 0 to 255
    double dark = 0;                      // fraction of dots darker than mid-grey
    double paper = 0;                     // fraction of dots white as the paper, or nearly
};

class PrintedPage {
public:
    // page: one complete page stream.
    explicit PrintedPage(const std::vector<uint8_t>& page);

    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    Tally tally(const DotBox& box) const;

    // Where the dots of a colour lie (each sample within 70 of the colour's), and how many.
    struct Extent {
        DotBox box{INT64_MAX, INT64_MAX, -1, -1};
        int64_t dots = 0;
    };
    Extent extent_of(uint8_t red, uint8_t green, uint8_t blue) const;

    // The bands of rows within box holding at least one dark dot, counted from the top: the
    // lines of text a box holds.
    int dark_bands(const DotBox& box) const;

private:
    const uint8_t* dot(int64_t x, int64_t y) const { return &dots_[static_cast<size_t>((y * width_ + x) * 3)]; }
    bool dark(int64_t x, int64_t y) const;

    int64_t width_ = 0, height_ = 0;
    std::vector<uint8_t> dots_;  // red, green, blue of each dot, line by line from the top
};

}  // namespace cups_tests
