#include "printer_app/service/peer_identity.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace printer_app {

namespace {

std::mutex g_group_lock;
std::string g_administration_group = DEFAULT_ADMINISTRATION_GROUP;

// An address and port as /proc/net/tcp and tcp6 list them, IPv4 addresses as IPv4-mapped IPv6
// ones so that a client's IPv4 socket matches the mapped address an IPv6 listener sees.
struct Endpoint {
    std::array<unsigned char, 16> address{};
    unsigned port = 0;
    bool operator==(const Endpoint&) const = default;
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& storage)
{
    Endpoint endpoint;
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        endpoint.address[10] = 0xff;
        endpoint.address[11] = 0xff;
        std::memcpy(endpoint.address.data() + 12, &in.sin_addr, 4);
        endpoint.port = ntohs(in.sin_port);
        return endpoint;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        std::memcpy(endpoint.address.data(), &in6.sin6_addr, 16);
        endpoint.port = ntohs(in6.sin6_port);
        return endpoint;
    }
    return std::nullopt;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): the kernel prints each 32-bit
// word of the address as it lies in memory, read as a host-order number.
std::optional<Endpoint> parse_endpoint(const char* text)
{
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr)
        return std::nullopt;
    const size_t digits = static_cast<size_t>(colon - text);
    if (digits != 8 && digits != 32)
        return std::nullopt;
    Endpoint endpoint;
    unsigned char* const into = digits == 8 ? endpoint.address.data() + 12 : endpoint.address.data();
    if (digits == 8) {
        endpoint.address[10] = 0xff;
        endpoint.address[11] = 0xff;
    }
    for (size_t word = 0; word < digits / 8; ++word) {
        char hex[9] = {};
        std::memcpy(hex, text + word * 8, 8);
        char* end = nullptr;
        const auto value = static_cast<uint32_t>(std::strtoul(hex, &end, 16));
        if (end != hex + 8)
            return std::nullopt;
        std::memcpy(into + word * 4, &value, 4);
    }
    char* end = nullptr;
    endpoint.port = static_cast<unsigned>(std::strtoul(colon + 1, &end, 16));
    if (end == colon + 1)
        return std::nullopt;
    return endpoint;
}

// The uid of the socket listed in table whose local end is local and remote end is remote.
std::optional<uid_t> owner_in_table(const char* table, const Endpoint& local, const Endpoint& remote)
{
    FILE* file = std::fopen(table, "re");
    if (file == nullptr)
        return std::nullopt;
    std::optional<uid_t> owner;
    char line[512];
    std::fgets(line, sizeof line, file);  // the heading
    while (std::fgets(line, sizeof line, file) != nullptr) {
        char local_text[64], remote_text[64];
        unsigned state = 0;
        unsigned long uid = 0, inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %lu %*s %lu", local_text, remote_text, &state, &uid,
                        &inode) != 5)
            continue;
        const auto listed_local = parse_endpoint(local_text);
        const auto listed_remote = parse_endpoint(remote_text);
        if (!listed_local || !listed_remote || *listed_local != local || *listed_remote != remote)
            continue;
        // A socket no process holds any more (closed, or waiting out its time) has no inode and
        // is listed as root's whoever had it: it proves nothing.
        if (inode != 0)
            owner = static_cast<uid_t>(uid);
        break;
    }
    std::fclose(file);
    return owner;
}

// The kernel's answer for one TCP socket, asked of its socket diagnostics by the socket's two
// ends: a lookup of that socket alone, where reading /proc/net/tcp has the kernel list every
// socket of the machine, milliseconds on a busy one.
enum class Diagnosis { OWNER, NO_PROOF, NOT_ANSWERED };

Diagnosis owner_by_diagnostics(const Endpoint& local, const Endpoint& remote, uid_t& owner)
{
    const int channel = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (channel < 0)
        return Diagnosis::NOT_ANSWERED;
    // The kernel answers at once; a second bounds a kernel that does not.
    const timeval limit{1, 0};
    setsockopt(channel, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } question{};
    question.header.nlmsg_len = sizeof question;
    question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    question.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump of them all
    inet_diag_req_v2& request = question.request;
    // Both ends IPv4 (an IPv6 listener sees them mapped): asked as IPv4 sockets.
    const auto mapped = [](const Endpoint& end) {
        static constexpr unsigned char PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return std::memcmp(end.address.data(), PREFIX, sizeof PREFIX) == 0;
    };
    const bool ipv4 = mapped(local) && mapped(remote);
    request.sdiag_family = ipv4 ? AF_INET : AF_INET6;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(static_cast<uint16_t>(local.port));
    request.id.idiag_dport = htons(static_cast<uint16_t>(remote.port));
    const size_t skip = ipv4 ? 12 : 0;
    std::memcpy(request.id.idiag_src, local.address.data() + skip, local.address.size() - skip);
    std::memcpy(request.id.idiag_dst, remote.address.data() + skip, remote.address.size() - skip);
    request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    Diagnosis diagnosis = Diagnosis::NOT_ANSWERED;
    alignas(nlmsghdr) unsigned char answer[8192];
    if (sendto(channel, &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof question)) {
        const ssize_t got = recv(channel, answer, sizeof answer, 0);
        const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
        // Anything but the socket's own entry (an error, an unknown socket, no diagnostics for
        // TCP in this kernel) leaves the question to the table.
        if (got >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) && NLMSG_OK(reply, got) &&
            reply->nlmsg_type == SOCK_DIAG_BY_FAMILY && reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
            if (entry->id.idiag_sport == request.id.idiag_sport && entry->id.idiag_dport == request.id.idiag_dport &&
                std::memcmp(entry->id.idiag_src, request.id.idiag_src, sizeof request.id.idiag_src) == 0 &&
                std::memcmp(entry->id.idiag_dst, request.id.idiag_dst, sizeof request.id.idiag_dst) == 0) {
                // As in the table: a socket no process holds has no inode and proves nothing.
                diagnosis = entry->idiag_inode != 0 ? Diagnosis::OWNER : Diagnosis::NO_PROOF;
                owner = static_cast<uid_t>(entry->idiag_uid);
            }
        }
    }
    close(channel);
    return diagnosis;
}

std::optional<uid_t> local_socket_peer_uid(int descriptor)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

long buffer_size(int name)
{
    const long size = sysconf(name);
    return size > 0 ? size : 16384;
}

std::optional<passwd> password_entry(uid_t uid, std::vector<char>& strings)
{
    strings.resize(static_cast<size_t>(buffer_size(_SC_GETPW_R_SIZE_MAX)));
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(uid, &entry, strings.data(), strings.size(), &found) == ERANGE)
        strings.resize(strings.size() * 2);
    if (found == nullptr)
        return std::nullopt;
    return entry;
}

}  // namespace

std::optional<uid_t> loopback_peer_uid(int descriptor)
{
    sockaddr_storage ours{}, theirs{};
    socklen_t our_length = sizeof ours, their_length = sizeof theirs;
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&ours), &our_length) != 0 ||
        getpeername(descriptor, reinterpret_cast<sockaddr*>(&theirs), &their_length) != 0)
        return std::nullopt;
    const auto local = endpoint_of(ours);
    const auto remote = endpoint_of(theirs);
    if (!local || !remote)
        return std::nullopt;
    // The peer's socket: its local end is our remote one.
    uid_t owner_found = 0;
    switch (owner_by_diagnostics(*remote, *local, owner_found)) {
    case Diagnosis::OWNER:
        return owner_found;
    case Diagnosis::NO_PROOF:
        return std::nullopt;
    case Diagnosis::NOT_ANSWERED:
        break;
    }
    if (auto owner = owner_in_table("/proc/net/tcp", *remote, *local))
        return owner;
    return owner_in_table("/proc/net/tcp6", *remote, *local);
}

PeerPlace place_of(pappl_client_t* client)
{
    http_t* const http = client != nullptr ? papplClientGetHTTP(client) : nullptr;
    http_addr_t* const address = http != nullptr ? httpGetAddress(http) : nullptr;
    if (address == nullptr)
        return PeerPlace::REMOTE;
    if (httpAddrFamily(address) == AF_LOCAL)
        return PeerPlace::LOCAL_SOCKET;
    return httpAddrLocalhost(address) ? PeerPlace::LOOPBACK : PeerPlace::REMOTE;
}

Peer peer_of(pappl_client_t* client)
{
    Peer peer;
    peer.place = place_of(client);
    if (peer.place == PeerPlace::LOCAL_SOCKET)
        peer.uid = local_socket_peer_uid(httpGetFd(papplClientGetHTTP(client)));
    else if (peer.place == PeerPlace::LOOPBACK)
        peer.uid = loopback_peer_uid(httpGetFd(papplClientGetHTTP(client)));
    return peer;
}

std::optional<gid_t> group_id(const char* group)
{
    std::vector<char> strings(static_cast<size_t>(buffer_size(_SC_GETGR_R_SIZE_MAX)));
    struct group entry {};
    struct group* found = nullptr;
    while (getgrnam_r(group, &entry, strings.data(), strings.size(), &found) == ERANGE)
        strings.resize(strings.size() * 2);
    if (found == nullptr)
        return std::nullopt;
    return entry.gr_gid;
}

void set_administration_group(const std::string& group)
{
    const std::lock_guard<std::mutex> hold(g_group_lock);
    g_administration_group = group;
}

std::string administration_group()
{
    const std::lock_guard<std::mutex> hold(g_group_lock);
    return g_administration_group;
}

bool is_in_group(uid_t uid, const char* group)
{
    const std::optional<gid_t> found = group != nullptr ? group_id(group) : std::nullopt;
    std::vector<char> strings;
    const auto user = password_entry(uid, strings);
    if (!found || !user)
        return false;
    const gid_t wanted = found.value();
    if (user->pw_gid == wanted)
        return true;
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    // Too small a list fails and says how many there are.
    while (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
        groups.resize(std::max(static_cast<size_t>(count), groups.size() * 2));
        count = static_cast<int>(groups.size());
    }
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<size_t>(i)] == wanted)
            return true;
    }
    return false;
}

bool is_administrator(uid_t uid)
{
    return uid == 0 || uid == geteuid() || is_in_group(uid, administration_group().c_str());
}

bool is_administrator(const char* user_name)
{
    if (user_name == nullptr || user_name[0] == '\0')
        return false;
    std::vector<char> strings(static_cast<size_t>(buffer_size(_SC_GETPW_R_SIZE_MAX)));
    passwd entry{};
    passwd* found = nullptr;
    while (getpwnam_r(user_name, &entry, strings.data(), strings.size(), &found) == ERANGE)
        strings.resize(strings.size() * 2);
    return found != nullptr && is_administrator(entry.pw_uid);
}

std::string user_name_of(uid_t uid)
{
    std::vector<char> strings;
    if (const auto user = password_entry(uid, strings))
        return user->pw_name;
    return std::to_string(uid);
}

std::string requesting_user(pappl_client_t* client)
{
    if (const Peer peer = peer_of(client); peer.uid) {
        const std::string name = user_name_of(*peer.uid);
        papplClientSetUsername(client, name.c_str());
        return name;
    }
    if (const char* authenticated = papplClientGetUsername(client); authenticated != nullptr)
        return authenticated;
    ipp_attribute_t* const claimed =
        ippFindAttribute(papplClientGetRequest(client), "requesting-user-name", IPP_TAG_NAME);
    const char* const name = claimed != nullptr ? ippGetString(claimed, 0, nullptr) : nullptr;
    return name != nullptr ? name : "";
}

std::string who_may_administer()
{
    return "only root and members of the group '" + administration_group() + "' may administer it";
}

}  // namespace printer_app
