// PAPPL 1.3.1 (the one installable here; 1.4 not checked): a connection from anyone is accepted, in
// _papplClientCreate, as long as fewer than the system's client limit are open, and then it has a
// thread until it closes. One client that opens enough connections and keeps them (each byte it
// sends resets the 30 seconds PAPPL waits for a request) holds every place: at the limit the main
// loop stops looking at its listeners, and nobody else is answered. When accept fails (no
// descriptor left), the listener stays readable and the main loop tries again at once, logging each
// failure: thousands a second, for as long as it lasts.
//
// The program defines _papplClientCreate and _papplClientDelete in PAPPL's place (libpappl
// 1.3.1 calls both through its procedure linkage table: objdump -R shows a JUMP_SLOT for each).
// A connection beyond the cap of its client's address (service_limits.h) is closed as soon as
// PAPPL has accepted it; after a failed accept the main loop waits, 10 ms at first, doubling to
// a second while accepts keep failing.
//
// A refused connection is freed here, not by PAPPL's _papplClientDelete: the main loop counts a
// client only when _papplClientCreate returns it (system.c), and _papplClientDelete takes one
// off that count. What PAPPL's own function made by then is the client's memory (calloc) and
// its connection, and nothing else.

#include <pappl/pappl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "printer_app/service/connection_watch.h"
#include "printer_app/pappl_mends/pappl_own_function.h"

extern "C" pappl_client_t* _papplClientCreate(pappl_system_t* system, int sock);
extern "C" void _papplClientDelete(pappl_client_t* client);

namespace {

using Create = pappl_client_t* (*)(pappl_system_t*, int);
using Delete = void (*)(pappl_client_t*);

constexpr auto FIRST_ACCEPT_WAIT = std::chrono::milliseconds(10);
constexpr auto LONGEST_ACCEPT_WAIT = std::chrono::milliseconds(1000);

// Only the main loop accepts.
std::chrono::milliseconds g_accept_wait{0};

}  // namespace

extern "C" pappl_client_t* _papplClientCreate(pappl_system_t* system, int sock)
{
    static const auto library = printer_app::pappl_own_function<Create>("_papplClientCreate");
    if (library == nullptr)
        return nullptr;
    pappl_client_t* const client = library(system, sock);
    if (client == nullptr) {
        g_accept_wait =
            g_accept_wait.count() == 0 ? FIRST_ACCEPT_WAIT : std::min(2 * g_accept_wait, LONGEST_ACCEPT_WAIT);
        std::this_thread::sleep_for(g_accept_wait);
        return nullptr;
    }
    g_accept_wait = std::chrono::milliseconds(0);
    if (printer_app::connection_watch::admit(client) == printer_app::connection_watch::Admission::ADMITTED)
        return client;
    papplLogClient(client, PAPPL_LOGLEVEL_DEBUG, "Closing: too many connections from its address.");
    httpClose(papplClientGetHTTP(client));
    std::free(client);
    return nullptr;
}

extern "C" void _papplClientDelete(pappl_client_t* client)
{
    static const auto library = printer_app::pappl_own_function<Delete>("_papplClientDelete");
    printer_app::connection_watch::forget(client);
    if (library != nullptr)
        library(client);
}
