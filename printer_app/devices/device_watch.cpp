#include "printer_app/devices/device_watch.h"

#include <ctime>
#include <vector>

#include "printer_app/pappl_mends/job_starts.h"

namespace printer_app {

namespace {

inline constexpr int WATCH_INTERVAL_SECONDS = 1;

void note_processing_job(pappl_job_t* job, void* found)
{
    if (papplJobGetState(job) == IPP_JSTATE_PROCESSING)
        *static_cast<bool*>(found) = true;
}

// Stopped with a job processing: PAPPL stops a printer that way only while its device will not
// open (a printer paused by its administrator holds its jobs pending instead).
void check_printer(pappl_printer_t* printer, void* printers)
{
    static_cast<std::vector<int>*>(printers)->push_back(papplPrinterGetID(printer));
    if (papplPrinterGetState(printer) != IPP_PSTATE_STOPPED)
        return;
    bool processing = false;
    papplPrinterIterateActiveJobs(printer, note_processing_job, &processing, 1, 0);
    if (processing && (papplPrinterGetReasons(printer) & PAPPL_PREASON_OFFLINE) == 0)
        papplPrinterSetReasons(printer, PAPPL_PREASON_OFFLINE, PAPPL_PREASON_NONE);
}

bool check_printers(pappl_system_t* system, void*)
{
    std::vector<int> printers;
    papplSystemIteratePrinters(system, check_printer, &printers);
    // Outside the iteration, which holds the system's lock: starting a job takes the printer's.
    for (const int id : printers) {
        if (pappl_printer_t* printer = papplSystemFindPrinter(system, nullptr, id, nullptr); printer != nullptr) {
            requeue_interrupted_jobs(printer);
            start_waiting_jobs(printer);
        }
    }
    return true;
}

}  // namespace

void watch_printer_devices(pappl_system_t* system)
{
    papplSystemAddTimerCallback(system, std::time(nullptr) + WATCH_INTERVAL_SECONDS, WATCH_INTERVAL_SECONDS,
                                check_printers, nullptr);
}

}  // namespace printer_app
