#pragma once

#include <pappl/pappl.h>

namespace printer_app {

// Whether a PWG or Apple raster job, which PAPPL prints as it arrives on the client's own
// connection, may start on the printer now: nothing prints there, waits to print or is being
// started. If so the printer is kept for it, no other job starting, until it has started or
// PAPPL has refused it. See job_starts.cpp.
bool take_printer_for_raster_job(pappl_printer_t* printer);

// Makes pending again each job the saved state restored as processing: the server stopped while
// it printed, or waited for its printer, and no thread has it now. PAPPL would list it as
// processing for ever, refuse to cancel it, and wait a minute for it at every stop. Printed
// again from its start, as a print system does after a stop, nothing of it is lost.
void requeue_interrupted_jobs(pappl_printer_t* printer);

// Starts the printer's oldest pending job if nothing prints there: PAPPL starts jobs only when
// one arrives or ends, so the jobs restored from the saved state would wait for the next.
void start_waiting_jobs(pappl_printer_t* printer);

}  // namespace printer_app
