#pragma once

#include <sys/types.h>

#include <pappl/pappl.h>

#include <optional>
#include <string>

namespace printer_app {

// Who is at the other end of a client's connection, as far as this machine can tell.
enum class PeerPlace {
    LOCAL_SOCKET,  // the main loop's AF_LOCAL socket: the kernel says who connected
    LOOPBACK,      // a loopback address: the peer's socket is one of this machine's
    REMOTE,        // any other address: only what the client itself claims
};

struct Peer {
    PeerPlace place = PeerPlace::REMOTE;
    // The peer's user id, where the kernel tells it: SO_PEERCRED on the local socket, the owner
    // of the peer's socket on a loopback connection, as the kernel's socket diagnostics (or
    // /proc/net/tcp or tcp6) give it.
    std::optional<uid_t> uid;
};

Peer peer_of(pappl_client_t* client);
// Only where the client connects from, without asking the kernel who it is.
PeerPlace place_of(pappl_client_t* client);

// The owner of the socket that is the other end of a loopback TCP connection: the socket whose
// local address is the peer's and whose remote address is ours, as the kernel's socket
// diagnostics look it up, or where they do not answer, its entry of /proc/net/tcp or
// /proc/net/tcp6. Only a socket a process still holds counts (a closed one is listed as root's).
std::optional<uid_t> loopback_peer_uid(int descriptor);

inline constexpr char DEFAULT_ADMINISTRATION_GROUP[] = "lpadmin";

// The group whose members administer the system (besides root): "lpadmin" unless the server is
// started with admin-group=GROUP.
void set_administration_group(const std::string& group);
std::string administration_group();

// Root, the user the server runs as (a server a user started is that user's), or a member of
// the administration group in the group database (its primary group or any other).
bool is_administrator(uid_t uid);
bool is_administrator(const char* user_name);

// A member of group in the group database (its primary group or any other).
bool is_in_group(uid_t uid, const char* group);

// A group's id, if the group database has the group.
std::optional<gid_t> group_id(const char* group);

// The user name of a user id, or the id itself in digits where the password database has none.
std::string user_name_of(uid_t uid);

// Who the client is for its jobs, as CUPS's job owner: a user of this machine the kernel names
// is that user, whatever the request says (and is recorded as the client's user name, which
// PAPPL makes a new job's owner); else the user PAPPL authenticated; else the request's
// requesting-user-name. Empty when none of those is known.
std::string requesting_user(pappl_client_t* client);

// The words a refusal of administration says: who may.
std::string who_may_administer();

}  // namespace printer_app
