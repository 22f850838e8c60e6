// PAPPL 1.3.1 (the one installable here; 1.4 not checked): a client's request is read in
// _papplClientProcessHTTP, httpReadRequest for its first line and httpUpdate for each header line,
// through libcups, which waits for each line as long as bytes keep coming. A client that sends its
// header a byte at a time, a little more often than libcups gives up waiting, keeps the connection
// and its thread for good; enough of them fill the server.
//
// The program defines httpWait and httpUpdate (libcups functions that libpappl 1.3.1 calls
// through its procedure linkage table: objdump -R shows JUMP_SLOTs), for PAPPL's client
// connections only (connection_watch.h). PAPPL waits for each request with httpWait: once it
// has its first byte, the request's header (and the encryption handshake before it) has the
// header time (service_limits.h), after which the connection is shut down and closed. The
// program's own use of libcups as a client is passed through unchanged.

#include <cups/http.h>

#include "printer_app/service/connection_watch.h"
#include "printer_app/pappl_mends/pappl_own_function.h"

extern "C" int httpWait(http_t* http, int msec);
extern "C" http_status_t httpUpdate(http_t* http);

namespace watch = printer_app::connection_watch;

extern "C" int httpWait(http_t* http, int msec)
{
    static const auto library = printer_app::pappl_own_function<int (*)(http_t*, int)>("httpWait");
    if (library == nullptr || watch::state_of(http) == watch::State::EXPIRED)
        return 0;
    const int ready = library(http, msec);
    if (ready && watch::request_started(http) == watch::State::EXPIRED)
        return 0;
    return ready;
}

extern "C" http_status_t httpUpdate(http_t* http)
{
    static const auto library = printer_app::pappl_own_function<http_status_t (*)(http_t*)>("httpUpdate");
    if (library == nullptr)
        return HTTP_STATUS_ERROR;
    const watch::State before = watch::state_of(http);
    if (before == watch::State::EXPIRED)
        return HTTP_STATUS_ERROR;
    const http_status_t status = library(http);
    if (before == watch::State::OPEN && status != HTTP_STATUS_CONTINUE)
        watch::header_ended(http);
    return status;
}
