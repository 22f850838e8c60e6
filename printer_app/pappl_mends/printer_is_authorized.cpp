// PAPPL 1.3.1's _papplPrinterIsAuthorized (printer-ipp.c), the check of every job operation and
// of most printer ones, lets anyone cancel, hold or release anyone's job: a client that is not
// the job's owner is asked to be an administrator with remote clients allowed, which every
// client is while no authentication service is set, and a client without one is never the
// owner (the owner is compared with the authenticated user name, empty for IPP without
// authentication). Enable-Printer and Disable-Printer, administration in IPP and in CUPS, are
// checked only as printing. Seen in 1.3.1; 1.4 is not checked.
//
// The library calls the function through its procedure linkage table, so this definition takes
// its place: the print group is checked as before (through the program's
// _papplClientIsAuthorizedForGroup, client_authorized_for_group.cpp); a job is cancelled, held,
// released, closed or given a document only by its owner, as CUPS's @OWNER (the local user the
// kernel names, else the authenticated user, else requesting-user-name), or an administrator;
// anyone else gets client-error-not-authorized. Reading a job's attributes stays open.

#include <pappl/pappl.h>

#include <string>

#include "printer_app/service/peer_identity.h"

extern "C" bool _papplPrinterIsAuthorized(pappl_client_t* client);
extern "C" http_status_t _papplClientIsAuthorizedForGroup(pappl_client_t* client, bool allow_remote,
                                                          const char* group, gid_t groupid);

namespace {

bool changes_the_job(ipp_op_t operation)
{
    switch (operation) {
    case IPP_OP_CANCEL_JOB:
    case IPP_OP_CANCEL_CURRENT_JOB:
    case IPP_OP_HOLD_JOB:
    case IPP_OP_RELEASE_JOB:
    case IPP_OP_CLOSE_JOB:
    case IPP_OP_SEND_DOCUMENT:
    case IPP_OP_SEND_URI:
    case IPP_OP_SET_JOB_ATTRIBUTES:
        return true;
    default:
        return false;
    }
}

bool is_administration(ipp_op_t operation)
{
    return operation == IPP_OP_ENABLE_PRINTER || operation == IPP_OP_DISABLE_PRINTER;
}

// The job Cancel-Current-Job means: the one printing.
pappl_job_t* processing_job(pappl_printer_t* printer)
{
    pappl_job_t* found = nullptr;
    papplPrinterIterateActiveJobs(
        printer,
        [](pappl_job_t* job, void* data) {
            if (papplJobGetState(job) == IPP_JSTATE_PROCESSING)
                *static_cast<pappl_job_t**>(data) = job;
        },
        &found, 1, 0);
    return found;
}

const char* verb_of(ipp_op_t operation)
{
    switch (operation) {
    case IPP_OP_HOLD_JOB:
        return "hold";
    case IPP_OP_RELEASE_JOB:
        return "release";
    case IPP_OP_CANCEL_JOB:
    case IPP_OP_CANCEL_CURRENT_JOB:
        return "cancel";
    default:
        return "change";
    }
}

// An administrator may act on anyone's job. Another machine's client that could still log in as
// one (an authentication service is set) is asked to; anyone else is told who may.
bool allowed_as_administrator(pappl_client_t* client, const std::string& what)
{
    const http_status_t administrator = papplClientIsAuthorized(client);
    if (administrator == HTTP_STATUS_CONTINUE)
        return true;
    if (administrator == HTTP_STATUS_UNAUTHORIZED || administrator == HTTP_STATUS_UPGRADE_REQUIRED) {
        papplClientRespond(client, administrator, nullptr, nullptr, 0, 0);
        return false;
    }
    papplClientRespondIPP(client, IPP_STATUS_ERROR_NOT_AUTHORIZED, "%s", what.c_str());
    return false;
}

}  // namespace

extern "C" bool _papplPrinterIsAuthorized(pappl_client_t* client)
{
    pappl_printer_t* const printer = papplClientGetPrinter(client);
    if (client == nullptr || printer == nullptr)
        return false;
    // Recorded first: a job this request makes is the requesting user's.
    const std::string requester = printer_app::requesting_user(client);

    char print_group[256] = "";
    papplPrinterGetPrintGroup(printer, print_group, sizeof print_group);
    const bool has_print_group = print_group[0] != '\0';
    const gid_t print_gid = has_print_group ? printer_app::group_id(print_group).value_or(static_cast<gid_t>(-1))
                                            : static_cast<gid_t>(-1);
    const http_status_t may_print =
        _papplClientIsAuthorizedForGroup(client, true, has_print_group ? print_group : nullptr, print_gid);
    if (may_print != HTTP_STATUS_CONTINUE) {
        papplClientRespond(client, may_print, nullptr, nullptr, 0, 0);
        return false;
    }

    const ipp_op_t operation = papplClientGetOperation(client);
    if (is_administration(operation)) {
        return allowed_as_administrator(client, "Only an administrator may stop or start the printer taking jobs: " +
                                                    printer_app::who_may_administer() + ".");
    }
    if (!changes_the_job(operation))
        return true;
    pappl_job_t* const job =
        operation == IPP_OP_CANCEL_CURRENT_JOB ? processing_job(printer) : papplClientGetJob(client);
    if (job == nullptr)
        return true;  // PAPPL answers that there is no such job.
    const char* const owner = papplJobGetUsername(job);
    if (owner != nullptr && !requester.empty() && requester == owner)
        return true;
    return allowed_as_administrator(client, "Job " + std::to_string(papplJobGetID(job)) + " is not " +
                                                (requester.empty() ? "yours" : requester + "'s") +
                                                ": only its owner or an administrator may " + verb_of(operation) +
                                                " it.");
}
