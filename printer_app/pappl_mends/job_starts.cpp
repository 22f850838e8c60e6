// Mend of PAPPL: job starts with several clients at once (duplicated, reordered, overlapping and
// deadlocked jobs). Defines _papplJobProcess, _papplPrinterCheckJobs and _papplJobProcessRaster.
// Found in and proven on PAPPL 1.3.1 (Debian 12), whose libpappl calls the last two through its
// PLT and hands the first to pthread_create through its GOT. PAPPL 1.4 names the second
// _papplPrinterCheckJobsNoLock and keeps active jobs newest first and a job pending until its
// thread starts: the program refuses to start on it (pappl_mend_check.cpp) until this is
// proven there. Shown by Load.EightClientsTwoHundredJobsTwoPrinters (tests/printer_app_load:
// 8 clients, 25 jobs each, two printers: each job whole, unmixed, in the order accepted) and
// Faults.AStopWithSigtermWhileJobsWaitAndAStartOnTheSameDirectories; a raster document refused
// while the printer holds new jobs by Failure.WhatThePrinterCannotDoIsRefusedByIppAndNotPrinted
// (tests/printer_app/failure_test.cpp). Measured with these three
// taken out: 8 clients sending 12 bitmaps each to one printer lost or interleaved 4 to 29 of the
// 96 jobs.
//
#include "printer_app/pappl_mends/job_starts.h"

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "printer_app/pappl_mends/cancel_while_finding_printer.h"
#include "printer_app/pappl_mends/pappl_own_function.h"
#include "printer_app/pappl_mends/raster_stream_start.h"
#include "printer_app/devices/socket_device.h"

// PAPPL 1.3.1 starts a printer's next job in _papplPrinterCheckJobs, which it calls whenever a
// job arrives or ends, from the thread where that happened. With several clients at once it
// goes wrong in four ways, each seen here with eight clients on two printers:
//
// - It starts a thread (_papplJobProcess) for the pending job, which stays pending until that
//   thread runs. A second call in between, from another job arriving or ending, starts the
//   same job again: it prints twice, over two connections to the printer at once, and the two
//   threads share and free the job's data (duplicated pages, jobs aborted after they printed,
//   crashes).
// - It starts the newest pending job: its list of active jobs is kept newest first.
// - A job that ends is marked ended before its thread closes the printer's device, and a job
//   started in between writes to the device as it is closed.
// - PWG and Apple raster print as they arrive, from the client's own thread, and only while no
//   job prints, which PAPPL checks once it has made the job. A job started in between makes it
//   abort the raster job holding the printer's lock while it waits for the system's: that
//   deadlocks against a thread holding the system's and waiting for the printer's, as saving
//   the state does. Until the raster job starts it is pending too, and a call to start the
//   next job starts it once more, as if it were spooled.
//
// The program defines _papplJobProcess, _papplPrinterCheckJobs and _papplJobProcessRaster in
// PAPPL's place (PAPPL reaches all three through the dynamic linker, as pappl_mend_check.cpp
// explains). A printer has one job at a time, from the moment its thread takes it, or a raster
// request passes its check, until that thread is done with it, and then the next is started;
// a job's thread goes on only with the oldest pending spooled job and one no other thread has;
// the newer pending jobs are held while PAPPL looks for the job to start.

extern "C" void* _papplJobProcess(pappl_job_t* job);
extern "C" void _papplPrinterCheckJobs(pappl_printer_t* printer);
extern "C" void _papplJobSetState(pappl_job_t* job, ipp_jstate_t state);
extern "C" void _papplJobProcessRaster(pappl_job_t* job, pappl_client_t* client);

namespace printer_app {

namespace {

using Clock = std::chrono::steady_clock;

// A raster request reaches its start within milliseconds of its check; one that has not after
// this never will (PAPPL refused it).
constexpr auto RASTER_START_LIMIT = std::chrono::seconds(2);

struct RasterClaim {
    bool held = false;
    std::thread::id thread;  // the client's, whose request it is
    Clock::time_point at;
};

std::mutex g_lock;
std::set<pappl_job_t*> g_printing;    // jobs a thread has taken and is not done with
std::map<int, RasterClaim> g_claims;  // by printer ID

void note_pending_job(pappl_job_t* job, void* data)
{
    if (papplJobGetState(job) == IPP_JSTATE_PENDING)
        static_cast<std::vector<pappl_job_t*>*>(data)->push_back(job);
}

void note_processing_job(pappl_job_t* job, void* data)
{
    if (papplJobGetState(job) == IPP_JSTATE_PROCESSING)
        static_cast<std::vector<pappl_job_t*>*>(data)->push_back(job);
}

std::vector<pappl_job_t*> pending_jobs(pappl_printer_t* printer)
{
    std::vector<pappl_job_t*> pending;
    papplPrinterIterateActiveJobs(printer, note_pending_job, &pending, 1, 0);
    return pending;
}

pappl_job_t* oldest_of(const std::vector<pappl_job_t*>& jobs)
{
    pappl_job_t* oldest = nullptr;
    for (pappl_job_t* job : jobs) {
        if (oldest == nullptr || papplJobGetID(job) < papplJobGetID(oldest))
            oldest = job;
    }
    return oldest;
}

// Whether a raster request has passed its check and not yet reached its start; g_lock is held.
bool raster_claimed(pappl_printer_t* printer)
{
    RasterClaim& claim = g_claims[papplPrinterGetID(printer)];
    claim.held = claim.held && Clock::now() - claim.at <= RASTER_START_LIMIT;
    return claim.held;
}

// Whether the printer has a job, by the threads that print: a job restored from the saved
// state as processing has none, and never ends (PAPPL). g_lock is held.
bool printer_in_use(pappl_printer_t* printer)
{
    for (pappl_job_t* job : g_printing) {
        if (papplJobGetPrinter(job) == printer)
            return true;
    }
    return raster_claimed(printer);
}

// Holding and releasing jobs makes PAPPL check for jobs to start again, on this thread.
thread_local bool t_checking = false;

// The threads inside a job's processing, from its start to the last look at its printer.
std::mutex g_threads_lock;
int g_job_threads = 0;


// Whether the printer is kept for a raster request that passed its check: nothing prints there,
// waits to print or is being started.
bool take_printer_for_raster_job(pappl_printer_t* printer)
{
    const std::lock_guard<std::mutex> hold(g_lock);
    if (printer_in_use(printer) || !pending_jobs(printer).empty())
        return false;
    g_claims[papplPrinterGetID(printer)] = {true, std::this_thread::get_id(), Clock::now()};
    return true;
}

}  // namespace

JobThread::JobThread()
{
    const std::lock_guard<std::mutex> hold(g_threads_lock);
    ++g_job_threads;
}

JobThread::~JobThread()
{
    const std::lock_guard<std::mutex> hold(g_threads_lock);
    --g_job_threads;
}

bool job_threads_running()
{
    const std::lock_guard<std::mutex> hold(g_threads_lock);
    return g_job_threads > 0;
}

// PAPPL takes a raster document only while the printer is idle, and finds out only once it has
// made the job: see above for what goes wrong then. The request is answered busy here instead,
// before any job is made, as PAPPL answers it. A printer holding new jobs cannot hold one that
// prints as it arrives: PAPPL refuses it too once the job is made, which then ends aborted with
// no word of why.
bool refuse_raster_while_printing(pappl_client_t* client)
{
    const ipp_op_t operation = papplClientGetOperation(client);
    if (operation != IPP_OP_PRINT_JOB && operation != IPP_OP_SEND_DOCUMENT)
        return false;
    ipp_t* request = papplClientGetRequest(client);
    ipp_attribute_t* format = ippFindAttribute(request, "document-format-detected", IPP_TAG_MIMETYPE);
    if (format == nullptr)
        format = ippFindAttribute(request, "document-format-supplied", IPP_TAG_MIMETYPE);
    const char* name = format != nullptr ? ippGetString(format, 0, nullptr) : nullptr;
    if (name == nullptr || (std::strcmp(name, "image/pwg-raster") != 0 && std::strcmp(name, "image/urf") != 0))
        return false;
    if (papplPrinterIsHoldingNewJobs(papplClientGetPrinter(client))) {
        papplClientRespondIPP(client, IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS,
                              "The printer holds new jobs, and PWG and Apple raster print as they arrive: send the "
                              "document again once it releases them.");
        return true;
    }
    if (take_printer_for_raster_job(papplClientGetPrinter(client)))
        return false;
    papplClientRespondIPP(client, IPP_STATUS_ERROR_BUSY, "Currently printing another job.");
    return true;
}

void requeue_interrupted_jobs(pappl_printer_t* printer)
{
    std::vector<pappl_job_t*> interrupted;
    {
        const std::lock_guard<std::mutex> hold(g_lock);
        std::vector<pappl_job_t*> processing;
        papplPrinterIterateActiveJobs(printer, note_processing_job, &processing, 1, 0);
        for (pappl_job_t* job : processing) {
            if (!g_printing.contains(job))
                interrupted.push_back(job);
        }
    }
    // No thread has such a job, so none changes it meanwhile; PAPPL's own setter keeps its
    // times and reasons as it does for every change of state.
    for (pappl_job_t* job : interrupted) {
        _papplJobSetState(job, IPP_JSTATE_PENDING);
        papplJobSetReasons(job, PAPPL_JREASON_NONE, PAPPL_JREASON_JOB_PRINTING);
        papplJobSetMessage(job, "Restarted from its first page: the server stopped while it printed.");
        papplLogJob(job, PAPPL_LOGLEVEL_WARN, "Interrupted by the server's stop: printing again from the start.");
    }
}

void start_waiting_jobs(pappl_printer_t* printer)
{
    // A stopped printer starts nothing until it is resumed, which looks for jobs itself.
    if (papplPrinterGetState(printer) == IPP_PSTATE_STOPPED)
        return;
    {
        const std::lock_guard<std::mutex> hold(g_lock);
        if (printer_in_use(printer) || pending_jobs(printer).empty())
            return;
    }
    _papplPrinterCheckJobs(printer);
}

}  // namespace printer_app

using printer_app::g_lock;
using printer_app::g_printing;

extern "C" void* _papplJobProcess(pappl_job_t* job)
{
    static const auto library = printer_app::pappl_own_function<void* (*)(pappl_job_t*)>("_papplJobProcess");
    const printer_app::JobThread counted;
    pappl_printer_t* const printer = papplJobGetPrinter(job);
    bool taken = false;
    {
        // A raster job has no document file: it prints from its client's connection. While
        // the printer has a job, that job's thread starts the next when it is done.
        const std::lock_guard<std::mutex> hold(g_lock);
        if (library == nullptr || g_printing.contains(job) || papplJobGetState(job) != IPP_JSTATE_PENDING ||
            papplJobGetFilename(job) == nullptr || printer_app::printer_in_use(printer))
            return nullptr;
        // A job that became pending while PAPPL looked for the oldest may have been started
        // in its place: the oldest is started instead.
        taken = printer_app::oldest_of(printer_app::pending_jobs(printer)) == job;
        if (taken)
            g_printing.insert(job);
    }
    void* ended = nullptr;
    if (taken) {
        printer_app::JobDeviceScope device_scope(job);
        if (printer_app::find_printer_first(job))
            ended = library(job);
        // Before the printer's next job can start: the connection is this job's.
        device_scope.close_connection_left_open();
        printer_app::let_go_of_found_printer(printer);
        const std::lock_guard<std::mutex> hold(g_lock);
        g_printing.erase(job);
    }
    _papplPrinterCheckJobs(printer);
    return ended;
}

extern "C" void _papplPrinterCheckJobs(pappl_printer_t* printer)
{
    static const auto library = printer_app::pappl_own_function<void (*)(pappl_printer_t*)>("_papplPrinterCheckJobs");
    if (library == nullptr || printer == nullptr || printer_app::t_checking)
        return;
    // A stopping server starts no job: its threads would outlive the system (system_delete.cpp).
    if (!papplSystemIsRunning(papplPrinterGetSystem(printer)))
        return;
    std::unique_lock<std::mutex> hold(g_lock);
    // The raster job starts, or fails to, within a moment: then its turn is over.
    while (printer_app::raster_claimed(printer)) {
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        hold.lock();
    }
    if (printer_app::printer_in_use(printer))
        return;
    const std::vector<pappl_job_t*> pending = printer_app::pending_jobs(printer);
    pappl_job_t* const oldest = printer_app::oldest_of(pending);
    std::vector<pappl_job_t*> held;
    printer_app::t_checking = true;
    for (pappl_job_t* job : pending) {
        if (job != oldest && papplJobHold(job, nullptr, nullptr, 0))
            held.push_back(job);
    }
    library(printer);
    for (pappl_job_t* job : held)
        papplJobRelease(job, nullptr);
    printer_app::t_checking = false;
}

extern "C" void _papplJobProcessRaster(pappl_job_t* job, pappl_client_t* client)
{
    static const auto library =
        printer_app::pappl_own_function<void (*)(pappl_job_t*, pappl_client_t*)>("_papplJobProcessRaster");
    const printer_app::JobThread counted;
    pappl_printer_t* const printer = papplJobGetPrinter(job);
    {
        const std::lock_guard<std::mutex> hold(g_lock);
        printer_app::RasterClaim& claim = printer_app::g_claims[papplPrinterGetID(printer)];
        if (claim.thread == std::this_thread::get_id())
            claim.held = false;
        g_printing.insert(job);
    }
    if (library != nullptr) {
        printer_app::JobDeviceScope device_scope(job);
        // What PAPPL refuses of the document, the job's message says (raster_stream_start.cpp).
        const printer_app::RasterDocumentWatch watch(job);
        if (printer_app::find_printer_first(job))
            library(job, client);
        device_scope.close_connection_left_open();
        printer_app::let_go_of_found_printer(printer);
    }
    {
        const std::lock_guard<std::mutex> hold(g_lock);
        g_printing.erase(job);
    }
    _papplPrinterCheckJobs(printer);
}
