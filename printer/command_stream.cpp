#include "printer/command_stream.h"

#include "common/text_format.h"
#include "printer/printer_commands.h"
#include "printer/printer_sink.h"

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
    const int32_t scale = PRINTER_DOTS_PER_ROW / width;
    return static_cast<int16_t>(scale > LARGEST_SCALE ? LARGEST_SCALE : scale);
}

void send_string(const char* text)
{
    printer_sink_write(reinterpret_cast<const uint8_t*>(text), text_length(text));
}

void send_setup_sequence()
{
    send_string(SETUP_RESET);
    send_string(SETUP_RASTER_FORMAT);
    send_string(SETUP_RATIO);
    send_string(SETUP_ORIGIN);
}

void send_row(int32_t width, int16_t scale, const ColorPlanes& planes)
{
    static char command[ROW_COMMAND_CAPACITY];
    format_text(command, sizeof command, ROW_COMMAND_FORMAT, static_cast<long>(width), scale, scale);
    send_string(command);
    // Each plane from the row's last pixel to its first.
    const auto count = static_cast<uint16_t>(width);
    printer_sink_write_reversed(planes.red, count);
    printer_sink_write_reversed(planes.green, count);
    printer_sink_write_reversed(planes.blue, count);
}

void send_closing_sequence()
{
    send_string(CLOSING_SEQUENCE);
}
