#include "printer_app/web/web_interface.h"

#include "printer_app/web/icons.h"

namespace printer_app {

namespace {

// PAPPL 1.3.1 draws its footer from this text on every page, and ends the server at the first
// page it serves without one.
inline constexpr char FOOTER_HTML[] =
    "Voltena Printer Application: pages go to the printer at 150 dots per inch, 1280 dots a row. "
    "Its manual: <code>man voltena-printer-app</code>.";

}  // namespace

void set_up_web_interface(pappl_system_t* system)
{
    papplSystemSetFooterHTML(system, FOOTER_HTML);
    // The browser's tab shows the favicon; the navigation bar shows the small icon 24 pixels high.
    papplSystemAddResourceData(system, "/favicon.png", "image/png", MEDIUM_ICON.png, MEDIUM_ICON.size);
    papplSystemAddResourceData(system, "/navicon.png", "image/png", SMALL_ICON.png, SMALL_ICON.size);
}

}  // namespace printer_app
