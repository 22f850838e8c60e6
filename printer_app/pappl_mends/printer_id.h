#pragma once

#include <pappl/pappl.h>

namespace printer_app {

// The printer-id the next printer created at run time gets: past every id given in this run,
// and past PAPPL's own count, which such printers do not advance (printer_id.cpp).
int next_printer_id(pappl_system_t* system);

// Called as a printer is created (the driver's creation callback): warns in the log when PAPPL
// created it without the program's papplPrinterCreate, so that its id may read 0.
void check_printer_id_mend(pappl_printer_t* printer);

}  // namespace printer_app
