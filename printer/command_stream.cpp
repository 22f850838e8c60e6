/*
 * Writes a print job's commands and rows to the sink held in its CommandStream. A page is the
 * set-up sequence, its rows and the closing sequence, in that order, and a row command must have
 * been made before send_row_as_made sends it.
 */
#include "printer/command_stream.h"

#include "common/text_format.h"

namespace {

uint16_t text_length(const char* text)
{
    uint16_t length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

}  // namespace

int16_t scale_for_width(int32_t width)
{
    // The division rounds down, so the enlarged row never exceeds the printer's dots: width 500
    // gives 1280 / 500 = 2, or 1000 dots, while width 100 gives 12, held to 8.
    const int32_t scale = PRINTER_DOTS_PER_ROW / width;
    return static_cast<int16_t>(scale > LARGEST_SCALE ? LARGEST_SCALE : scale);
}

void send_string(CommandStream& stream, const char* text)
{
    stream.sink.write(stream.sink.target, reinterpret_cast<const uint8_t*>(text), text_length(text));
}

void send_setup_sequence(CommandStream& stream)
{
    send_string(stream, SETUP_RESET);
    send_string(stream, SETUP_RASTER_FORMAT);
    send_string(stream, SETUP_RATIO);
    send_string(stream, SETUP_ORIGIN);
}

void make_row_command(CommandStream& stream, int32_t width, int16_t scale)
{
    // One scale fills both magnifications, so pixels stay square in dots.
    format_text(stream.row_command, sizeof stream.row_command, ROW_COMMAND_FORMAT, static_cast<long>(width), scale,
                scale);
}

void send_row(CommandStream& stream, int32_t width, int16_t scale, const ColorPlanes& planes)
{
    make_row_command(stream, width, scale);
    send_row_as_made(stream, width, planes);
}

void send_row_as_made(CommandStream& stream, int32_t width, const ColorPlanes& planes)
{
    send_string(stream, stream.row_command);
    // Each plane from the row's last pixel to its first.
    const auto count = static_cast<uint16_t>(width);
    const PrinterSink& sink = stream.sink;
    sink.write_reversed(sink.target, planes.red, count);
    sink.write_reversed(sink.target, planes.green, count);
    sink.write_reversed(sink.target, planes.blue, count);
}

void send_closing_sequence(CommandStream& stream)
{
    send_string(stream, CLOSING_SEQUENCE);
}
