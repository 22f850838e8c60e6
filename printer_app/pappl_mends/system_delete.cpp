// Mend of PAPPL: a stop deletes the system under a job thread that is still running. Defines
// papplSystemDelete. Found in and proven on PAPPL 1.3.1 (Debian 12), whose main loop calls it
// through libpappl's PLT; nothing is known of 1.4 here. Shown by
// Faults.AStopWithSigtermWhileJobsWaitAndAStartOnTheSameDirectories
// (tests/printer_app_load/fault_test.cpp): without it the server ended "free(): corrupted
// unsorted chunks" or with a segmentation fault in about one loaded run in four.
//
// At a stop PAPPL 1.3.1 waits 60 seconds for active jobs, leaves papplSystemRun once it has
// saved the state, and its main loop deletes the system at once, printers and jobs with it. A
// job thread waiting for its printer (PAPPL's open of the device, tried again every 5 seconds)
// is still asleep then: it wakes to freed printers and jobs. Nor may it be waited for: waking to
// a stopped system, PAPPL moves the job among the finished ones and removes its document, so
// the job saved as printing could never print again after the start. So while a job thread is
// in, the process ends without the deletion, whose work the kernel does anyway; the saved
// state holds the job as printing, and the next start prints it again from its first page
// (job_starts.h, requeue_interrupted_jobs).

#include <unistd.h>

#include <pappl/pappl.h>

#include "printer_app/pappl_mends/job_starts.h"
#include "printer_app/pappl_mends/pappl_own_function.h"
#include "printer_app/service/state_file.h"

extern "C" void papplSystemDelete(pappl_system_t* system);

extern "C" void papplSystemDelete(pappl_system_t* system)
{
    static const auto library = printer_app::pappl_own_function<void (*)(pappl_system_t*)>("papplSystemDelete");
    if (system == nullptr || library == nullptr)
        return;
    if (printer_app::job_threads_running()) {
        papplLog(system, PAPPL_LOGLEVEL_WARN,
                 "Ending with a job still waiting for its printer: it prints from its first page at the next start.");
        // The state last saved is written on a thread of the program's own, which _exit would cut.
        printer_app::finish_saving_state();
        _exit(0);
    }
    library(system);
}
