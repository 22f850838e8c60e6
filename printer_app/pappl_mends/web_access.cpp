// Mend of PAPPL: its web pages let any client administer while no authentication service is
// set. Defines papplClientHTMLAuthorize and papplClientIsValidForm. Found in and proven on PAPPL
// 1.3.1 (Debian 12), whose libpappl calls both through its PLT; nothing is known of 1.4 here.
// Shown by WebInterface.BrowsersOnOtherMachinesMayLookButNotAdminister and
// WebInterface.ABrowserOfAnotherLocalUserActsOnlyOnItsOwnJobs (tests/web/web_interface_test.cpp).
// PAPPL's authentication callback is no way out: PAPPL asks it nothing for the local socket, and
// once set it decides for every IPP client elsewhere too, printing included.
//
#include "printer_app/pappl_mends/web_access.h"

#include <pappl/pappl.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "printer_app/pappl_mends/pappl_own_function.h"
#include "printer_app/service/peer_identity.h"

// PAPPL 1.3.1's web pages authorise every client, wherever it connects from, when no
// authentication service or password is set: its remote-administration server option is not
// looked at, and the printer page's own forms (hold new jobs, identify, print a test page) are
// not authorised at all. IPP administration is refused to other machines already.
//
// So this application takes the place of the two functions PAPPL's pages call to decide, which
// they reach through the dynamic linker: papplClientHTMLAuthorize, called by every
// administration page, and papplClientIsValidForm, called by every form. Each refuses a client
// that may not administer and hands every other one to PAPPL's own function: a browser of this
// machine administers only when its user does (root, the server's user or the administration
// group, peer_identity.h), one elsewhere only with remote administration on. The web tests
// prove from another address of the machine that the refusal takes effect.

namespace printer_app {

namespace {

std::atomic<RemoteAdministration> g_remote_administration{RemoteAdministration::REFUSED};

// The loopback addresses and the local socket: the kernel names the user at the other end.
bool connects_from_this_machine(pappl_client_t* client)
{
    return peer_of(client).place != PeerPlace::REMOTE;
}

// A browser of this machine administers as its user: root, the server's own user or the
// administration group.
bool local_administrator(pappl_client_t* client, const char* what)
{
    const Peer peer = peer_of(client);
    if (peer.uid && is_administrator(*peer.uid))
        return true;
    const std::string who = peer.uid ? "user " + user_name_of(*peer.uid) : "a local user of unknown id";
    papplLogClient(client, PAPPL_LOGLEVEL_WARN, "%s refused to %s: %s.", what, who.c_str(),
                   who_may_administer().c_str());
    return false;
}

// The printer whose jobs page the client asks for, if it does: there a user of this machine acts
// on jobs of their own.
pappl_printer_t* jobs_page_printer(pappl_client_t* client)
{
    struct Search {
        const char* uri;
        pappl_printer_t* printer;
    } search{papplClientGetURI(client), nullptr};
    if (search.uri == nullptr)
        return nullptr;
    papplSystemIteratePrinters(
        papplClientGetSystem(client),
        [](pappl_printer_t* printer, void* data) {
            auto& wanted = *static_cast<Search*>(data);
            char path[1024];
            if (papplPrinterGetPath(printer, "jobs", path, sizeof path) != nullptr && std::strcmp(path, wanted.uri) == 0)
                wanted.printer = printer;
        },
        &search);
    return search.printer;
}

// A form of a printer's jobs page about a job of the local user's own.
bool about_own_job(pappl_client_t* client, int num_form, cups_option_t* form)
{
    pappl_printer_t* const printer = jobs_page_printer(client);
    const Peer peer = peer_of(client);
    const char* const id = cupsGetOption("job-id", num_form, form);
    if (printer == nullptr || !peer.uid || id == nullptr)
        return false;
    char* end = nullptr;
    const long job_id = std::strtol(id, &end, 10);
    if (end == id || *end != '\0' || job_id <= 0 || job_id > INT32_MAX)
        return false;
    pappl_job_t* const job = papplPrinterFindJob(printer, static_cast<int>(job_id));
    const char* const owner = job != nullptr ? papplJobGetUsername(job) : nullptr;
    return owner != nullptr && user_name_of(*peer.uid) == owner;
}

void log_refusal(pappl_client_t* client, const char* what)
{
    char address[256] = "";
    if (http_t* const http = papplClientGetHTTP(client); http != nullptr)
        httpGetHostname(http, address, sizeof address);
    papplLogClient(client, PAPPL_LOGLEVEL_WARN,
                   "%s refused to %s: remote administration is off (server-options=web-remote turns it on).", what,
                   address);
}

}  // namespace

void set_remote_administration(RemoteAdministration choice)
{
    g_remote_administration = choice;
}

}  // namespace printer_app

using printer_app::connects_from_this_machine;
using printer_app::local_administrator;
using printer_app::g_remote_administration;
using printer_app::RemoteAdministration;

extern "C" bool papplClientHTMLAuthorize(pappl_client_t* client)
{
    using Authorize = bool (*)(pappl_client_t*);
    static const auto pappl_authorize = printer_app::pappl_own_function<Authorize>("papplClientHTMLAuthorize");
    if (pappl_authorize == nullptr)
        return false;
    if (client != nullptr && connects_from_this_machine(client)) {
        // A printer's jobs page lists the jobs with their buttons: every user of this machine may
        // see it, and act on their own jobs there (papplClientIsValidForm).
        if (printer_app::jobs_page_printer(client) != nullptr && printer_app::peer_of(client).uid)
            return true;
        if (!printer_app::local_administrator(client, "Administration page")) {
            papplClientRespond(client, HTTP_STATUS_FORBIDDEN, nullptr, nullptr, 0, 0);
            return false;
        }
        return pappl_authorize(client);
    }
    if (client != nullptr && g_remote_administration == RemoteAdministration::REFUSED) {
        printer_app::log_refusal(client, "Administration page");
        papplClientRespond(client, HTTP_STATUS_FORBIDDEN, nullptr, nullptr, 0, 0);
        return false;
    }
    return pappl_authorize(client);
}

extern "C" bool papplClientIsValidForm(pappl_client_t* client, int num_form, cups_option_t* form)
{
    using Validate = bool (*)(pappl_client_t*, int, cups_option_t*);
    static const auto pappl_validate = printer_app::pappl_own_function<Validate>("papplClientIsValidForm");
    if (pappl_validate == nullptr || client == nullptr)
        return false;
    if (connects_from_this_machine(client)) {
        if (!printer_app::about_own_job(client, num_form, form) && !printer_app::local_administrator(client, "Form"))
            return false;
    } else {
        if (g_remote_administration == RemoteAdministration::REFUSED) {
            printer_app::log_refusal(client, "Form");
            return false;
        }
        // The printer page's forms are not authorised by PAPPL: a form from elsewhere needs an
        // administrator as the administration pages do.
        if (papplClientIsAuthorized(client) != HTTP_STATUS_CONTINUE)
            return false;
    }
    return pappl_validate(client, num_form, form);
}
