#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "printer/color_planes.h"
#include "printer_app/memory/large_block.h"
#include "printer_app/devices/stream_output.h"

namespace printer_app {

// How a raster line holds its pixels: sGray, one byte each, or sRGB, red, green and blue.
enum class PixelLayout : uint8_t { GRAY = 1, RGB = 3 };

// One page of raster, held whole: it arrives top line first and the printer takes it bottom row
// first. Each line is split into its colour planes as it arrives, so that the page, once whole,
// goes to the printer with no more work than the printer's commands. Its memory is kept from
// page to page and never exceeds PAGE_LINE_CAPACITY rows of planes, whatever the number of
// pages.
class PageRaster {
public:
    // Starts a page. Empty when the page is taken; otherwise why not, in words for the user that
    // follow "Page N" ("is 2000 dots wide at 150dpi and ..."): a page too wide or too long for the
    // printer, at a resolution it does not have, or one that would print at the wrong size.
    std::string begin_page(uint32_t width, uint32_t height, PixelLayout layout, int dots_per_inch);

    // Line y of the page, lines in order from the top; a line out of that order is not taken.
    void write_line(uint32_t y, const uint8_t* line);
    // Line y's planes, to be filled by the caller before the page is sent (all three, a grey
    // line's alike), in the same order; it counts as received. Null out of that order.
    ColorPlanes* line_to_fill(uint32_t y);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t lines_received() const { return lines_received_; }
    bool complete() const { return height_ > 0 && lines_received_ == height_; }

    enum class Sent { WHOLE, STOPPED, DEVICE_FAILED };

    // Sends the page as the printer takes a bitmap: the set-up sequence, the rows bottom row
    // first, the closing sequence, then writes it all to the device. stop is asked before each
    // row; once it says so no further row goes, and the closing sequence follows, as the ESC key
    // ends a job.
    Sent send(StreamOutput& output, const std::function<bool()>& stop);

private:
    // What the printer's page loop reads the page through.
    struct RowSource {
        const PageRaster& page;
        StreamOutput& output;
        const std::function<bool()>& stop;
    };

    ColorPlanes& row(uint32_t y) const;

    uint32_t width_ = 0;
    uint32_t height_ = 0;
    PixelLayout layout_ = PixelLayout::RGB;
    uint32_t lines_received_ = 0;
    LargeBlock rows_;  // height_ rows of planes
};

}  // namespace printer_app
