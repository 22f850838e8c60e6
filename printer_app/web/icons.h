#pragma once

#include <pappl/pappl.h>

#include <cstddef>

namespace printer_app {

// The application's icons, PNG files made at build time from the sample picture's test card
// (examples/sample.bmp): the card scaled to the icon's width and centred on a transparent
// square, at the three sizes PAPPL serves.
struct IconPicture {
    const unsigned char* png;
    size_t size;
    int pixels;  // across and down
};

extern const IconPicture SMALL_ICON;   // 48 pixels: the web pages' navigation bar, "printer-icons"
extern const IconPicture MEDIUM_ICON;  // 128 pixels: the printer lists, the browser's tab
extern const IconPicture LARGE_ICON;   // 512 pixels: clients that show a printer large

// A printer's icons in its driver data, small, medium and large.
void set_printer_icons(pappl_icon_t (&icons)[3]);

}  // namespace printer_app
