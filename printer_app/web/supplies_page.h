#pragma once

#include <pappl/pappl.h>

namespace printer_app {

// The printer's Supplies page, in place of PAPPL's: each supply with its level as the printer
// knows it, and "unknown" where it cannot know it (PAPPL draws an unknown level as an empty
// bar, which a person reads as out of ink).
void replace_supplies_page(pappl_printer_t* printer);

}  // namespace printer_app
