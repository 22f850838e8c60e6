#pragma once

#include <stdint.h>

#include "printer/printer_commands.h"

// Widest row the printer takes, in pixels: one dot per pixel.
inline constexpr int32_t PLANE_CAPACITY = PRINTER_DOTS_PER_ROW;

// One pixel row split by colour; index k is the k-th pixel of the row in file order.
struct ColorPlanes {
    uint8_t red[PLANE_CAPACITY];
    uint8_t green[PLANE_CAPACITY];
    uint8_t blue[PLANE_CAPACITY];
};
