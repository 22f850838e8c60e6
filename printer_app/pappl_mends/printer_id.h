#pragma once

#include <pappl/pappl.h>

namespace printer_app {

// The printer-id the next printer created at run time gets: past every id given in this run,
// and past PAPPL's own count, which such printers do not advance (printer_id.cpp).
int next_printer_id(pappl_system_t* system);

}  // namespace printer_app
