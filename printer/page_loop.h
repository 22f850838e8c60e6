#pragma once

#include <stdint.h>

#include "printer/color_planes.h"
#include "printer/command_stream.h"

// The rows of one page, as the printer takes them: bottom row first, so row 0 is the page's
// bottom row. Their source may be a file read as the rows go or a page held whole.
struct PageRows {
    int32_t width;  // pixels per row, 1 to PLANE_CAPACITY
    int32_t count;  // rows
    // Asked before each row, with its number: true sends no further row.
    bool (*stop)(void* source, int32_t row);
    // The row's planes, valid until the next call; nullptr when the row cannot be had, which ends
    // the page as a stop does.
    const ColorPlanes* (*row)(void* source, int32_t row);
    void* source;  // handed to both as it is
};

enum class PageEnd : uint8_t { WHOLE, STOPPED, ROW_MISSING };

// Sends one page: the set-up sequence, the rows at the scale for their width while stop allows,
// then the closing sequence, also after a stop or a missing row, so that the printer is never
// left inside a page.
PageEnd send_page(CommandStream& stream, const PageRows& rows);
