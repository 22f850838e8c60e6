#pragma once

#include <cstdint>
#include <optional>

#include "tests/support/bitmap_builder.h"

// Pictures that say which job and which of its pages they are, in a way that survives every
// road to the printer: JPEG and PNG scaled onto the page with margins around, grey and draft
// raster, the printer's own stream, and a page cut short by a cancel, which the printer gets
// bottom row first.
//
// The top quarter of the picture names the page, the bottom quarter the job's serial number,
// the middle is noise. Each band is six blocks side by side, each a grey level standing for a
// digit from 0 to 3, so any single row of a band reads the whole number back: the serial's five
// digits, least first, and their sum modulo 4; the page as p, 3-p, p, 3-p, p, 3-p.

namespace printer_app_load {

using test_support::Picture;

// Serials from 0 to 1023: five digits of base 4.
Picture marked_picture(int32_t width, int32_t height, int serial, int page, uint32_t seed);

struct PageMark {
    int serial = -1;
    int page = -1;  // -1 when the page band did not reach the printer
};

// The marks of a printed page, top row first as picture_of_stream gives it; none when not even
// the bottom band of the picture is there to read.
std::optional<PageMark> mark_of(const Picture& printed);

}  // namespace printer_app_load
