// PAPPL 1.3.1 (the one installable here; 1.4 not checked): a request's IPP attributes and document
// are read through libcups (ippRead, httpPeek, httpRead2), which waits for a client that sends
// nothing for as long as its connection stays open. A PWG or Apple raster job prints as it arrives,
// from the client's thread, and holds its printer meanwhile: a client that stops sending, or sends
// a byte now and then, holds the printer for good, and every other raster job is answered busy. When the stream does end early,
// PAPPL discards the lines it did not get and ends the job completed.
//
// The program defines ippRead, httpPeek and httpRead2 (libcups functions that libpappl 1.3.1
// reaches through its procedure linkage table, or, for httpRead2, the raster stream's read
// callback, through its global offset table: objdump -R shows each), for PAPPL's client
// connections only (connection_watch.h), and _papplJobCreate, to know which request made a
// job. A body that keeps its reads waiting for the document timeout (service_limits.h) without
// bringing a kilobyte has its connection's reading side shut: the read fails, and so does every
// later one. The request's job,
// if it has one, is aborted with a message that says the document stopped arriving; a raster
// job then ends, and its printer takes the next job. A request's IPP attributes, which come in
// one ippRead, have the same time to arrive in full.

#include <pappl/pappl.h>

#include "printer_app/service/connection_watch.h"
#include "printer_app/pappl_mends/pappl_own_function.h"
#include "printer_app/service/service_limits.h"

extern "C" ssize_t httpRead2(http_t* http, char* buffer, size_t length);
extern "C" ssize_t httpPeek(http_t* http, char* buffer, size_t length);
extern "C" ipp_state_t ippRead(http_t* http, ipp_t* ipp);
extern "C" pappl_job_t* _papplJobCreate(pappl_printer_t* printer, int job_id, const char* username,
                                        const char* format, const char* job_name, ipp_t* attrs);
extern "C" void _papplJobSetState(pappl_job_t* job, ipp_jstate_t state);

namespace {

namespace watch = printer_app::connection_watch;

using Read = ssize_t (*)(http_t*, char*, size_t);

enum class Taken { CONSUMED, PEEKED };

// On the client's own thread, where PAPPL holds none of the job's locks while it reads.
void end_stalled_request(const watch::Stall& stall)
{
    if (stall.client == nullptr)
        return;
    pappl_job_t* job = papplClientGetJob(stall.client);  // Send-Document names its job
    if (job == nullptr)
        job = stall.job;  // Print-Job made it
    if (job == nullptr || papplJobGetState(job) >= IPP_JSTATE_CANCELED)
        return;
    const int seconds = static_cast<int>(printer_app::service_limits().document_idle_time.count());
    papplJobSetMessage(job, "The document stopped arriving: less than 1 KiB came in %d seconds.", seconds);
    _papplJobSetState(job, IPP_JSTATE_ABORTED);
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
                "Aborted: the document stopped arriving (less than 1 KiB in %d seconds).", seconds);
}

ssize_t watched_read(Read library, http_t* http, char* buffer, size_t length, Taken taken)
{
    if (library == nullptr)
        return -1;
    const watch::State state = watch::read_started(http);
    if (state == watch::State::UNWATCHED)
        return library(http, buffer, length);
    ssize_t got = -1;
    if (state == watch::State::OPEN)
        got = library(http, buffer, length);
    // A read that ends at the deadline may still have got bytes; the next one fails. Peeked
    // bytes are read again, and count then.
    const size_t brought = taken == Taken::CONSUMED && got > 0 ? static_cast<size_t>(got) : 0;
    end_stalled_request(watch::read_ended(http, brought));
    if (watch::state_of(http) == watch::State::EXPIRED && got <= 0)
        return -1;
    return got;
}

}  // namespace

extern "C" ssize_t httpRead2(http_t* http, char* buffer, size_t length)
{
    static const auto library = printer_app::pappl_own_function<Read>("httpRead2");
    return watched_read(library, http, buffer, length, Taken::CONSUMED);
}

extern "C" ssize_t httpPeek(http_t* http, char* buffer, size_t length)
{
    static const auto library = printer_app::pappl_own_function<Read>("httpPeek");
    return watched_read(library, http, buffer, length, Taken::PEEKED);
}

extern "C" ipp_state_t ippRead(http_t* http, ipp_t* ipp)
{
    static const auto library = printer_app::pappl_own_function<ipp_state_t (*)(http_t*, ipp_t*)>("ippRead");
    if (library == nullptr)
        return IPP_STATE_ERROR;
    const watch::State state = watch::read_started(http);
    if (state == watch::State::UNWATCHED)
        return library(http, ipp);
    const ipp_state_t read = state == watch::State::OPEN ? library(http, ipp) : IPP_STATE_ERROR;
    // The attributes bring no document: they come in one read, which has the time in full.
    end_stalled_request(watch::read_ended(http, 0));
    return watch::state_of(http) == watch::State::EXPIRED ? IPP_STATE_ERROR : read;
}

extern "C" pappl_job_t* _papplJobCreate(pappl_printer_t* printer, int job_id, const char* username,
                                        const char* format, const char* job_name, ipp_t* attrs)
{
    using Create = pappl_job_t* (*)(pappl_printer_t*, int, const char*, const char*, const char*, ipp_t*);
    static const auto library = printer_app::pappl_own_function<Create>("_papplJobCreate");
    if (library == nullptr)
        return nullptr;
    pappl_job_t* const job = library(printer, job_id, username, format, job_name, attrs);
    watch::note_job(job);
    return job;
}
