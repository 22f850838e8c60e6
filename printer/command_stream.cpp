#include "printer/command_stream.h"

#include "port/platform/text_format.h"
#include "port/printer_port.h"
#include "printer/printer_commands.h"

namespace {

inline constexpr int32_t PRINTER_DOTS_PER_ROW = 1280;
inline constexpr int32_t LARGEST_SCALE = 8;

void send_plane_last_pixel_first(const uint8_t* plane, int32_t width)
{
    for (int32_t k = width - 1; k >= 0; --k)
        send_byte(plane[k]);
}

}  // namespace

int16_t scale_for_width(int32_t width)
{
    const int32_t scale = PRINTER_DOTS_PER_ROW / width;
    return static_cast<int16_t>(scale > LARGEST_SCALE ? LARGEST_SCALE : scale);
}

void send_string(const char* text)
{
    int length = 0;
    while (text[length] != '\0')
        ++length;
    for (int i = 0; i < length; ++i)
        send_byte(static_cast<unsigned char>(text[i]));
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
    send_plane_last_pixel_first(planes.red, width);
    send_plane_last_pixel_first(planes.green, width);
    send_plane_last_pixel_first(planes.blue, width);
}

void send_closing_sequence()
{
    send_string(CLOSING_SEQUENCE);
}
