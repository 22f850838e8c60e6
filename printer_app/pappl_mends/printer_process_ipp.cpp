// PAPPL 1.3.1 answers Cancel-My-Jobs as Cancel-Jobs (printer-ipp.c, ipp_cancel_jobs): it asks
// for an administrator and then cancels every user's jobs. In IPP (PWG 5100.11) it cancels the
// requesting user's own jobs, those of its job-ids or all of them, and any user may ask; the
// main loop's "cancel -a" sends it. Seen in 1.3.1; 1.4 is not checked.
//
// It answers a Print-Job whose document is empty (a file of 0 bytes) with "No file in request.",
// which reads as if the client had sent no file: the answer here says the document is empty.
// Seen in 1.3.1 (ipp_print_job); shown by RefusalWords.AnEmptyDocumentIsSaidToBeEmpty
// (tests/printer_app/refusal_words_test.cpp).
//
// _papplPrinterProcessIPP (printer-ipp.c) hands each printer operation to PAPPL's handler and is
// called through the library's procedure linkage table, so this definition takes its place: it
// answers Cancel-My-Jobs and an empty Print-Job itself and hands every other operation to PAPPL's
// own.

#include <pappl/pappl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "printer_app/pappl_mends/pappl_own_function.h"
#include "printer_app/service/peer_identity.h"

extern "C" void _papplPrinterProcessIPP(pappl_client_t* client);
extern "C" bool _papplPrinterIsAuthorized(pappl_client_t* client);
extern "C" bool _papplClientHaveDocumentData(pappl_client_t* client);

namespace {

using ProcessIpp = void (*)(pappl_client_t*);

struct Owned {
    std::string owner;
    std::vector<int> mine;    // the owner's active jobs
    std::vector<int> others;  // everyone else's
};

void cancel_my_jobs(pappl_client_t* client)
{
    // The print group's check, and the requesting user recorded.
    if (!_papplPrinterIsAuthorized(client))
        return;
    pappl_printer_t* const printer = papplClientGetPrinter(client);
    Owned jobs{printer_app::requesting_user(client), {}, {}};
    if (jobs.owner.empty()) {
        papplClientRespondIPP(client, IPP_STATUS_ERROR_BAD_REQUEST,
                              "Cancel-My-Jobs needs requesting-user-name: whose jobs are they?");
        return;
    }
    papplPrinterIterateActiveJobs(
        printer,
        [](pappl_job_t* job, void* data) {
            auto& owned = *static_cast<Owned*>(data);
            const char* const owner = papplJobGetUsername(job);
            (owner != nullptr && owned.owner == owner ? owned.mine : owned.others).push_back(papplJobGetID(job));
        },
        &jobs, 1, 0);

    std::vector<int> chosen = jobs.mine;
    if (ipp_attribute_t* ids = ippFindAttribute(papplClientGetRequest(client), "job-ids", IPP_TAG_INTEGER);
        ids != nullptr) {
        chosen.clear();
        for (int i = 0; i < ippGetCount(ids); ++i) {
            const int id = ippGetInteger(ids, i);
            if (std::find(jobs.mine.begin(), jobs.mine.end(), id) != jobs.mine.end()) {
                chosen.push_back(id);
            } else if (std::find(jobs.others.begin(), jobs.others.end(), id) != jobs.others.end()) {
                papplClientRespondIPP(client, IPP_STATUS_ERROR_NOT_AUTHORIZED,
                                      "Job %d is not %s's: Cancel-My-Jobs cancels only the requesting user's jobs.",
                                      id, jobs.owner.c_str());
                return;
            } else {
                papplClientRespondIPP(client, IPP_STATUS_ERROR_NOT_POSSIBLE, "Job %d is not active.", id);
                return;
            }
        }
    }
    for (const int id : chosen) {
        if (pappl_job_t* job = papplPrinterFindJob(printer, id); job != nullptr)
            papplJobCancel(job);
    }
    papplClientRespondIPP(client, IPP_STATUS_OK, nullptr);
}

}  // namespace

extern "C" void _papplPrinterProcessIPP(pappl_client_t* client)
{
    static const auto pappl_process = printer_app::pappl_own_function<ProcessIpp>("_papplPrinterProcessIPP");
    if (client != nullptr && papplClientGetPrinter(client) != nullptr &&
        papplClientGetOperation(client) == IPP_OP_CANCEL_MY_JOBS) {
        cancel_my_jobs(client);
        return;
    }
    // PAPPL's own order: who asks first, then what is sent.
    if (client != nullptr && papplClientGetPrinter(client) != nullptr &&
        papplClientGetOperation(client) == IPP_OP_PRINT_JOB && !_papplClientHaveDocumentData(client)) {
        if (_papplPrinterIsAuthorized(client))
            papplClientRespondIPP(client, IPP_STATUS_ERROR_BAD_REQUEST,
                                  "The document is empty (0 bytes): there is nothing to print.");
        return;
    }
    if (pappl_process != nullptr)
        pappl_process(client);
}
