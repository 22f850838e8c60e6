#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/support/bitmap_builder.h"
#include "tests/support/printer_stream.h"

// What a user sees and what the printer receives, written out from the program's documented
// behaviour, so a run is compared with it byte for byte.

namespace end_to_end {

enum class Machine { PC98, DOSV };

inline std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string formatted(const char* format, ...)
{
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return std::string(text, static_cast<size_t>(length));
}

// The banner and the machine line: the first output of every run.
inline std::string banner(Machine machine)
{
    return std::string("VOLTENA 24Bit COLOR BMP PRINT V2.0") + (machine == Machine::DOSV ? "[DOS/V]\r\n" : "[PC98]\r\n");
}

// The two lines that report an accepted header: the stated file size, then the dimensions.
inline std::string header_report(uint32_t stated_file_size, int32_t width, int32_t height)
{
    return formatted("FileSize=%12ld(%08lXH)\r\n", static_cast<long>(static_cast<int32_t>(stated_file_size)),
                     static_cast<unsigned long>(stated_file_size)) +
           formatted("Size X=%12ld,Y=%12ld\r\n", static_cast<long>(width), static_cast<long>(height));
}

// One progress line for each of the first rows rows, each ending in CR alone.
inline std::string progress_lines(int32_t rows)
{
    std::string lines;
    for (int32_t row = 0; row < rows; ++row)
        lines += formatted("Line %12ld\r", static_cast<long>(row));
    return lines;
}

// The stream of a job that sent the first rows of a bottom-up file, whose first stored row is
// the picture's bottom row, and then closed.
inline test_support::ExpectedStream stream_of_first_rows(const test_support::Picture& picture, int32_t rows,
                                                         int16_t scale)
{
    test_support::ExpectedStream stream;
    stream.setup();
    for (int32_t row = 0; row < rows; ++row)
        stream.row(picture.rows[static_cast<size_t>(picture.height() - 1 - row)], scale,
                   "row " + std::to_string(row));
    stream.closing();
    return stream;
}

inline test_support::ExpectedStream stream_of_whole_picture(const test_support::Picture& picture, int16_t scale)
{
    test_support::ExpectedStream stream;
    stream.setup().picture_rows(picture, scale).closing();
    return stream;
}

}  // namespace end_to_end
