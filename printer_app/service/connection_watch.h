#pragma once

#include <pappl/pappl.h>

// PAPPL's client connections as the service keeps them in bounds (service_limits.h): how many
// each client address has open, and deadlines for each request's header and for its body. A connection past a deadline is shut down, which ends any read it is blocked
// in, and every later read of it fails. The connection's number cannot be handed to another
// meanwhile: it is shut down only while it is watched, and PAPPL closes it only once it is
// forgotten. Only connections PAPPL accepted are watched; libcups used as a client (the
// program's own sub-commands) is left as it is.

namespace printer_app::connection_watch {

enum class Admission { ADMITTED, REFUSED };

// A connection PAPPL has just accepted, counted against its client's address; a refused one
// is not counted, and the caller closes it.
Admission admit(pappl_client_t* client);
// Before PAPPL deletes the client: its deadlines end and its address's count falls.
void forget(pappl_client_t* client);

enum class State { UNWATCHED, OPEN, EXPIRED };

// The connection's state, without changing it.
State state_of(http_t* http);
// A request's first byte has arrived: its header has until the header time from now.
State request_started(http_t* http);
// The request's header is read (or failed): its deadline ends.
void header_ended(http_t* http);

// A read of the request's body begins. The body has the document idle time of waiting, counted
// only while a read waits for it (never while a slow printer holds the reading up), to bring
// each kilobyte; the time starts again with each kilobyte.
State read_started(http_t* http);
// The read ended, with the bytes it took from the body (0 for a peek). The client and the job
// of a request whose document stopped arriving, the first time only (else null), so that the
// caller ends the job with the reason.
struct Stall {
    pappl_client_t* client = nullptr;
    pappl_job_t* job = nullptr;
};
Stall read_ended(http_t* http, size_t bytes);

// A job made on a client connection's thread belongs to the request that thread reads.
void note_job(pappl_job_t* job);

}  // namespace printer_app::connection_watch
