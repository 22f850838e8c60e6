#pragma once

#include <pappl/pappl.h>

namespace printer_app {

// A job's snmp: or dnssd: printer is looked for before PAPPL starts the job, holding no lock, so
// that a cancel meanwhile ends the job at once (pappl_mends/cancel_while_finding_printer.cpp).
// Called on the job's thread (a raster job's client's) inside its JobDeviceScope, before PAPPL's
// processing of the job (pappl_mends/job_starts.cpp): false when the job is to be left as it is,
// since it was cancelled or held meanwhile, or the server is stopping.
bool find_printer_first(pappl_job_t* job);

// Once the job's thread is done with the printer: a device found for it and not taken is
// closed, and a search still going on is closed as it ends.
void let_go_of_found_printer(pappl_printer_t* printer);

}  // namespace printer_app
