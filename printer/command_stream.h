#pragma once

#include <stdint.h>

#include "printer/color_planes.h"

// The printer's command stream. Every byte goes, in order, to printer_sink_write
// (printer/printer_sink.h), which the program defines.

// The magnification that brings a row of width pixels closest to the printer's 1280 dots without
// going over, at most 8. Defined for widths 1 to PLANE_CAPACITY.
int16_t scale_for_width(int32_t width);

void send_setup_sequence();

// Sends the row command for width and scale, then the red, green and blue planes, each from the
// row's last pixel to its first. width must lie in 1 to PLANE_CAPACITY.
void send_row(int32_t width, int16_t scale, const ColorPlanes& planes);

void send_closing_sequence();

// Sends every byte of text before its terminating zero, first to last.
void send_string(const char* text);
