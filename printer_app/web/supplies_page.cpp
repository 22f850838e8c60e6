#include "printer_app/web/supplies_page.h"

#include <string>

#include "printer_app/web/printer_table_page.h"

namespace printer_app {

namespace {

bool serve_supplies(pappl_client_t* client, void*)
{
    return serve_printer_table(client, "supplies", "Supplies", "<th>Supply</th><th>Level</th>",
                               [client](pappl_printer_t* printer) {
        pappl_supply_t supplies[PAPPL_MAX_SUPPLY];
        const int count = papplPrinterGetSupplies(printer, PAPPL_MAX_SUPPLY, supplies);
        for (int k = 0; k < count; ++k) {
            const pappl_supply_t& supply = supplies[k];
            // IPP's levels below 0 say the level is not known, in one way or another.
            const std::string level = supply.level >= 0 ? std::to_string(supply.level) + "%"
                                                        : "unknown: the printer does not report it";
            papplClientHTMLPuts(client, "            <tr><td>");
            papplClientHTMLEscape(client, supply.description, 0);
            papplClientHTMLPrintf(client, "</td><td>%s</td></tr>\n", level.c_str());
        }
    });
}

}  // namespace

void replace_supplies_page(pappl_printer_t* printer)
{
    // Added as the printer is made, before PAPPL adds its own page at the path, which it then
    // leaves out; PAPPL links it from the printer's page.
    add_printer_page(printer, "supplies", serve_supplies);
}

}  // namespace printer_app
