#pragma once

#include <pappl/pappl.h>

namespace printer_app {

// Answers a Print-Job or Send-Document of PWG or Apple raster busy, before PAPPL makes its job,
// unless the printer can be kept for it (and not accepting while the printer holds new jobs): PAPPL prints such a document as it arrives, on the
// client's own connection, and only while the printer is idle. Kept, nothing else starts there
// until it has started or PAPPL has refused it. True when refused. See
// pappl_mends/job_starts.cpp; the document checks (pappl_mends/ipp_refusals.cpp) ask this.
bool refuse_raster_while_printing(pappl_client_t* client);

// Makes pending again each job the saved state restored as processing: the server stopped while
// it printed, or waited for its printer, and no thread has it now. PAPPL would list it as
// processing for ever, refuse to cancel it, and wait a minute for it at every stop. Printed
// again from its start, as a print system does after a stop, nothing of it is lost.
void requeue_interrupted_jobs(pappl_printer_t* printer);

// Starts the printer's oldest pending job if nothing prints there: PAPPL starts jobs only when
// one arrives or ends, so the jobs restored from the saved state would wait for the next.
void start_waiting_jobs(pappl_printer_t* printer);

// Whether a thread is inside a job's processing (a job printing, or waiting for its printer).
bool job_threads_running();
// Counts the thread it lives on among them: the system is not deleted under it (system_delete.cpp).
class JobThread {
public:
    JobThread();
    ~JobThread();
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;
};

}  // namespace printer_app
