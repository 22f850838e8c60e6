// PAPPL 1.3.1's _papplClientIsAuthorizedForGroup (client-auth.c) authorises every client of the
// main loop's local socket for everything, and every loopback client too while no
// authentication service is set: with the local socket made srwxrwxrwx, any user of the machine
// could delete the service's printers, add printers on devices of their own and shut it down.
// Seen in 1.3.1, the only release installable here; 1.4 is not checked.
//
// Every check PAPPL makes comes here: papplClientIsAuthorized, the administration check of
// every administrative operation and page, passes allow_remote false, the only caller that
// does; the program's _papplPrinterIsAuthorized (printer_is_authorized.cpp) asks with a
// printer's print group. The library calls this function through its procedure linkage table,
// so this definition takes the place of its own, which is still used to authenticate clients
// of other machines.
//
// Here a client on this machine is judged by the user the kernel says it is (peer_identity.h):
// administration is for root, the server's own user and the administration group; a print
// group is for its members and those. A client of another machine is authenticated by PAPPL as
// before (web-remote with auth-service), and its membership checked here against the group
// database: PAPPL's own check reads only the user's primary group.

#include <pappl/pappl.h>

#include <string>

#include "printer_app/pappl_mends/pappl_own_function.h"
#include "printer_app/service/peer_identity.h"

extern "C" http_status_t _papplClientIsAuthorizedForGroup(pappl_client_t* client, bool allow_remote,
                                                          const char* group, gid_t groupid);

namespace {

using AuthorizeForGroup = http_status_t (*)(pappl_client_t*, bool, const char*, gid_t);

bool names_a_group(const char* group)
{
    return group != nullptr && group[0] != '\0' && std::string(group) != "none";
}

http_status_t refuse(pappl_client_t* client, const printer_app::Peer& peer, const std::string& what)
{
    const std::string who = peer.uid ? "user " + printer_app::user_name_of(*peer.uid) : "a local user of unknown id";
    papplLogClient(client, PAPPL_LOGLEVEL_WARN, "%s refused to %s: %s.", what.c_str(), who.c_str(),
                   printer_app::who_may_administer().c_str());
    return HTTP_STATUS_FORBIDDEN;
}

}  // namespace

extern "C" http_status_t _papplClientIsAuthorizedForGroup(pappl_client_t* client, bool allow_remote,
                                                          const char* group, gid_t groupid)
{
    static const auto pappl_authorize =
        printer_app::pappl_own_function<AuthorizeForGroup>("_papplClientIsAuthorizedForGroup");
    if (client == nullptr || pappl_authorize == nullptr)
        return HTTP_STATUS_FORBIDDEN;

    const bool administration = !allow_remote;
    const printer_app::PeerPlace place = printer_app::place_of(client);
    if (place != printer_app::PeerPlace::REMOTE && !administration && !names_a_group(group)) {
        // Printing without a print group: open to every local user, as PAPPL has it.
        if (place == printer_app::PeerPlace::LOCAL_SOCKET)
            return HTTP_STATUS_CONTINUE;
        return pappl_authorize(client, allow_remote, group, groupid);
    }
    if (place != printer_app::PeerPlace::REMOTE) {
        const printer_app::Peer peer = printer_app::peer_of(client);
        if (administration) {
            if (peer.uid && printer_app::is_administrator(*peer.uid))
                return HTTP_STATUS_CONTINUE;
            return refuse(client, peer, "Administration");
        }
        if (peer.uid && (printer_app::is_administrator(*peer.uid) || printer_app::is_in_group(*peer.uid, group)))
            return HTTP_STATUS_CONTINUE;
        papplLogClient(client, PAPPL_LOGLEVEL_WARN, "Printing refused: only members of the group '%s' may print.",
                       group);
        return HTTP_STATUS_FORBIDDEN;
    }

    if (!administration)
        return pappl_authorize(client, allow_remote, group, groupid);
    // PAPPL authenticates the user (no group id: authentication alone, which records the user
    // name); the group is then looked up in full.
    const std::string administrators = printer_app::administration_group();
    const http_status_t authenticated = pappl_authorize(client, false, administrators.c_str(), static_cast<gid_t>(-1));
    if (authenticated != HTTP_STATUS_CONTINUE)
        return authenticated;
    const char* const user = papplClientGetUsername(client);
    if (printer_app::is_administrator(user))
        return HTTP_STATUS_CONTINUE;
    papplLogClient(client, PAPPL_LOGLEVEL_WARN, "Administration refused to user %s: %s.", user != nullptr ? user : "?",
                   printer_app::who_may_administer().c_str());
    return HTTP_STATUS_FORBIDDEN;
}
