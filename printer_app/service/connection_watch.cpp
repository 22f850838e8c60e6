#include "printer_app/service/connection_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "printer_app/service/service_limits.h"

namespace printer_app::connection_watch {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point NEVER = Clock::time_point::max();

enum class Expiry { NONE, HEADER, DOCUMENT };

// A body must bring this much in each document idle time it waits: a trickle of a byte now and
// then keeps no printer.
constexpr size_t DOCUMENT_PROGRESS = 1024;

struct Connection {
    pappl_client_t* client = nullptr;
    int descriptor = -1;
    std::string address;
    Clock::time_point header_deadline = NEVER;
    Clock::time_point read_deadline = NEVER;
    Clock::time_point read_began{};
    // Time spent waiting for the body since it last brought DOCUMENT_PROGRESS bytes, and the
    // bytes since then.
    Clock::duration waited{0};
    size_t progress = 0;
    Expiry expired = Expiry::NONE;
    bool stall_told = false;
    pappl_job_t* job = nullptr;  // made by the request being read
};

// Made once and never destroyed: the watch's thread uses them until the process ends.
struct Watch {
    std::mutex lock;
    std::condition_variable wake;
    Clock::time_point next_wake = NEVER;
    std::unordered_map<http_t*, Connection> connections;
    std::unordered_map<std::string, int> per_address;
    std::set<std::string> refusing;  // addresses whose refusal is logged until they fall below the cap
};

Watch& watch()
{
    static Watch* const made = new Watch;
    return *made;
}

// The connection on this thread's client, as PAPPL runs one client a thread.
thread_local http_t* t_connection = nullptr;

// IPv4 clients that reach an IPv6 listener count as their IPv4 address; a local user counts
// by user id, so that one user's connections never crowd out root's own sub-commands.
std::string address_of(http_t* http, int descriptor)
{
    const http_addr_t* address = httpGetAddress(http);
    char text[INET6_ADDRSTRLEN] = "";
    if (address == nullptr)
        return "unknown";
    switch (address->addr.sa_family) {
    case AF_INET:
        inet_ntop(AF_INET, &address->ipv4.sin_addr, text, sizeof text);
        return text;
    case AF_INET6: {
        const in6_addr& ipv6 = address->ipv6.sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&ipv6))
            inet_ntop(AF_INET, &ipv6.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &ipv6, text, sizeof text);
        return text;
    }
    case AF_LOCAL: {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
            return "local user " + std::to_string(peer.uid);
        return "local";
    }
    default:
        return "unknown";
    }
}

// Shuts the connection down; the watch's lock is held, so PAPPL has not closed it.
void expire(Connection& connection, Expiry expiry)
{
    const ServiceLimits& limits = service_limits();
    connection.expired = expiry;
    if (expiry == Expiry::HEADER) {
        papplLogClient(connection.client, PAPPL_LOGLEVEL_WARN,
                       "Closing the connection: the request's header did not arrive within %d seconds.",
                       static_cast<int>(limits.header_time.count()));
        shutdown(connection.descriptor, SHUT_RDWR);
    } else {
        // The answer, which tells the job's end, may still be sent.
        papplLogClient(connection.client, PAPPL_LOGLEVEL_WARN,
                       "The document stopped arriving: less than %d bytes came in %d seconds.",
                       static_cast<int>(DOCUMENT_PROGRESS), static_cast<int>(limits.document_idle_time.count()));
        shutdown(connection.descriptor, SHUT_RD);
    }
}

[[noreturn]] void run_watch()
{
    Watch& state = watch();
    std::unique_lock<std::mutex> hold(state.lock);
    for (;;) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = NEVER;
        for (auto& [http, connection] : state.connections) {
            if (connection.expired != Expiry::NONE)
                continue;
            if (connection.header_deadline <= now)
                expire(connection, Expiry::HEADER);
            else if (connection.read_deadline <= now)
                expire(connection, Expiry::DOCUMENT);
            else
                next = std::min({next, connection.header_deadline, connection.read_deadline});
        }
        state.next_wake = next;
        if (next == NEVER)
            state.wake.wait(hold);
        else
            state.wake.wait_until(hold, next);
    }
}

// The watch's lock is held.
void set_deadline(Watch& state, Clock::time_point& deadline, Clock::time_point when)
{
    deadline = when;
    if (when < state.next_wake) {
        state.next_wake = when;
        state.wake.notify_one();
    }
}

State state_locked(const Connection& connection)
{
    return connection.expired == Expiry::NONE ? State::OPEN : State::EXPIRED;
}

// What act makes of http's connection under the watch's lock, or unwatched when the watch has
// none (a connection PAPPL made before the watch, or one it forgot).
template <typename Result, typename Act>
Result with_connection(http_t* http, Result unwatched, Act act)
{
    Watch& state = watch();
    const std::lock_guard<std::mutex> hold(state.lock);
    const auto found = state.connections.find(http);
    return found == state.connections.end() ? unwatched : act(state, found->second);
}

}  // namespace

Admission admit(pappl_client_t* client)
{
    static std::once_flag started;
    std::call_once(started, [] { std::thread(run_watch).detach(); });

    http_t* const http = papplClientGetHTTP(client);
    const int descriptor = httpGetFd(http);
    std::string address = address_of(http, descriptor);
    const int cap = service_limits().connections_per_address;
    Watch& state = watch();
    const std::lock_guard<std::mutex> hold(state.lock);
    int& open = state.per_address[address];
    if (open >= cap) {
        if (state.refusing.insert(address).second)
            papplLog(papplClientGetSystem(client), PAPPL_LOGLEVEL_WARN,
                     "Refusing connections from '%s' beyond %d at once.", address.c_str(), cap);
        return Admission::REFUSED;
    }
    ++open;
    state.connections[http] = Connection{.client = client, .descriptor = descriptor, .address = std::move(address)};
    return Admission::ADMITTED;
}

void forget(pappl_client_t* client)
{
    http_t* const http = papplClientGetHTTP(client);
    if (t_connection == http)
        t_connection = nullptr;
    Watch& state = watch();
    const std::lock_guard<std::mutex> hold(state.lock);
    const auto found = state.connections.find(http);
    if (found == state.connections.end())
        return;
    const std::string& address = found->second.address;
    int& open = state.per_address[address];
    --open;
    if (open < service_limits().connections_per_address)
        state.refusing.erase(address);
    if (open <= 0)
        state.per_address.erase(address);
    state.connections.erase(found);
}

State state_of(http_t* http)
{
    return with_connection(http, State::UNWATCHED,
                           [](Watch&, Connection& connection) { return state_locked(connection); });
}

State request_started(http_t* http)
{
    return with_connection(http, State::UNWATCHED, [http](Watch& state, Connection& connection) {
        t_connection = http;
        connection.job = nullptr;
        connection.waited = Clock::duration(0);
        connection.progress = 0;
        if (connection.expired == Expiry::NONE)
            set_deadline(state, connection.header_deadline, Clock::now() + service_limits().header_time);
        return state_locked(connection);
    });
}

void header_ended(http_t* http)
{
    with_connection(http, false, [](Watch&, Connection& connection) {
        connection.header_deadline = NEVER;
        return true;
    });
}

State read_started(http_t* http)
{
    return with_connection(http, State::UNWATCHED, [](Watch& state, Connection& connection) {
        connection.read_began = Clock::now();
        if (connection.expired == Expiry::NONE)
            set_deadline(state, connection.read_deadline,
                         connection.read_began + service_limits().document_idle_time - connection.waited);
        return state_locked(connection);
    });
}

Stall read_ended(http_t* http, size_t bytes)
{
    return with_connection(http, Stall{}, [bytes](Watch&, Connection& connection) {
        connection.read_deadline = NEVER;
        connection.waited += Clock::now() - connection.read_began;
        connection.progress += bytes;
        if (connection.progress >= DOCUMENT_PROGRESS) {
            connection.waited = Clock::duration(0);
            connection.progress = 0;
        }
        if (connection.expired != Expiry::DOCUMENT || connection.stall_told)
            return Stall{};
        connection.stall_told = true;
        return Stall{connection.client, connection.job};
    });
}

void note_job(pappl_job_t* job)
{
    if (t_connection == nullptr || job == nullptr)
        return;
    with_connection(t_connection, false, [job](Watch&, Connection& connection) {
        connection.job = job;
        return true;
    });
}

}  // namespace printer_app::connection_watch
