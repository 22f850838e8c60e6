/*
 * Points a printer's three icon slots at the built-in PNG pictures, smallest first, without
 * copying their bytes.
 */
#include "printer_app/web/icons.h"

namespace printer_app {

void set_printer_icons(pappl_icon_t (&icons)[3])
{
    const IconPicture* const pictures[] = {&SMALL_ICON, &MEDIUM_ICON, &LARGE_ICON};
    for (size_t i = 0; i < 3; ++i) {
        icons[i] = {};
        icons[i].data = pictures[i]->png;
        icons[i].datalen = pictures[i]->size;
    }
}

}  // namespace printer_app
