#pragma once

#include <stdint.h>

// The printer's command language: its command texts and the numbers they carry. ESC is 0x1B and
// FS 0x1C; a hex escape is closed by splitting the literal, so the letter after it is never read
// as another hex digit. No text holds a zero byte: they are sent up to their terminating zero.

// The printer's row is 1280 dots; a pixel is magnified by a whole factor of at most 8.
inline constexpr int32_t PRINTER_DOTS_PER_ROW = 1280;
inline constexpr int16_t LARGEST_SCALE = 8;

// Set-up, in this order, before the first row.
inline constexpr char SETUP_RESET[] = "\x1b" "cl";                // ESC c l
inline constexpr char SETUP_RASTER_FORMAT[] = "\x1c" "y,2,8,0,."; // FS y 2,8,0
inline constexpr char SETUP_RATIO[] = "\x1c" "h0/0.";             // FS h 0/0
inline constexpr char SETUP_ORIGIN[] = "\x1c" "e0,0,.";           // FS e 0,0

// One row: FS i <width>,1,,<scale>/1,<scale>/1, then 3 x width samples, the red plane, the green
// plane and the blue plane. The scale is written as a ratio over 1, across and down.
inline constexpr char ROW_COMMAND_FORMAT[] = "\x1c" "i%ld,1,,%d/1,%d/1,.";
inline constexpr int ROW_COMMAND_CAPACITY = 80;
inline constexpr int ROW_PLANE_COUNT = 3;

// After the last row: LF, then ESC \ -.
inline constexpr char CLOSING_SEQUENCE[] = "\n\x1b\\-";
