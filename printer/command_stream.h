#pragma once

#include <stdint.h>

#include "printer/color_planes.h"
#include "printer/printer_commands.h"
#include "printer/printer_sink.h"

// The printer's command stream. Every byte goes, in order, to the stream's sink.

// One job's command stream: where its bytes go, and the work buffer its row commands are made in.
// Its owner keeps it for the job; the streams of two jobs have nothing in common.
struct CommandStream {
    PrinterSink sink;
    char row_command[ROW_COMMAND_CAPACITY];
};

// The magnification that brings a row of width pixels closest to the printer's 1280 dots without
// going over, at most 8. Defined for widths 1 to PLANE_CAPACITY.
int16_t scale_for_width(int32_t width);

void send_setup_sequence(CommandStream& stream);

// Sends the row command for width and scale, then the red, green and blue planes, each from the
// row's last pixel to its first. width must lie in 1 to PLANE_CAPACITY.
void send_row(CommandStream& stream, int32_t width, int16_t scale, const ColorPlanes& planes);

// send_row in two steps, for the rows of a page, which all have one width and one scale: the row
// command made once into the stream's work buffer, then each row sent with the command made last.
void make_row_command(CommandStream& stream, int32_t width, int16_t scale);
void send_row_as_made(CommandStream& stream, int32_t width, const ColorPlanes& planes);

void send_closing_sequence(CommandStream& stream);

// Sends every byte of text before its terminating zero, first to last.
void send_string(CommandStream& stream, const char* text);
