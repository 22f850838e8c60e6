// Mend of PAPPL: a held job's job-state-reasons leave out job-hold-until-specified. Defines
// _papplJobCopyStateNoLock. Found in and proven on PAPPL 1.3.1 (Debian 12), whose libpappl calls
// it through its PLT; nothing is known of 1.4 here. Shown by
// Server.AJobHeldByJobHoldUntilSaysWhyAndPrintsOnceReleased (tests/printer_app/server_test.cpp).
//
#include <pappl/pappl.h>

#include <cstring>
#include <initializer_list>

#include "printer_app/pappl_mends/pappl_own_function.h"

// PAPPL 1.3.1 writes a job's job-state-reasons in _papplJobCopyStateNoLock, for every IPP
// answer that describes a job and every job event, from the job's reason bits. It lists the
// bits from aborted-by-system to warnings-detected only, and job-hold-until-specified, the
// bit a job held by job-hold-until gets, comes after them: a held job is described with no
// job-state-reasons at all (its only bit), or without the reason it is held.
//
// The program defines the function in PAPPL's place (PAPPL reaches it through the dynamic
// linker, as pappl_mend_check.cpp explains). For a job without that bit it is PAPPL's own; for one
// with it, PAPPL's own writes job-state and job-state-message and this writes the reasons, all
// of them.

extern "C" void _papplJobCopyStateNoLock(pappl_job_t* job, ipp_tag_t group_tag, ipp_t* ipp, cups_array_t* ra);

namespace {

using CopyState = void (*)(pappl_job_t*, ipp_tag_t, ipp_t*, cups_array_t*);

constexpr pappl_jreason_t LAST_REASON = PAPPL_JREASON_JOB_HOLD_UNTIL_SPECIFIED;

// The job's reasons as IPP keywords, in the order of their bits, as PAPPL gives them.
void add_reasons(pappl_jreason_t reasons, ipp_tag_t group_tag, ipp_t* ipp)
{
    static const char* const KEYWORDS[] = {
        "aborted-by-system", "compression-error", "document-format-error", "document-password-error",
        "document-permission-error", "document-unprintable-error", "errors-detected", "job-canceled-at-device",
        "job-canceled-by-user", "job-completed-successfully", "job-completed-with-errors",
        "job-completed-with-warnings", "job-data-insufficient", "job-incoming", "job-printing", "job-queued",
        "job-spooling", "printer-stopped", "printer-stopped-partly", "processing-to-stop-point",
        "queued-in-device", "warnings-detected", "job-hold-until-specified"};
    static_assert(1u << (sizeof KEYWORDS / sizeof KEYWORDS[0] - 1) == LAST_REASON);

    const char* values[sizeof KEYWORDS / sizeof KEYWORDS[0]];
    int count = 0;
    for (unsigned bit = 0; bit < sizeof KEYWORDS / sizeof KEYWORDS[0]; ++bit) {
        if (reasons & (1u << bit))
            values[count++] = KEYWORDS[bit];
    }
    ippAddStrings(ipp, group_tag, IPP_CONST_TAG(IPP_TAG_KEYWORD), "job-state-reasons", count, nullptr, values);
}

int compare_names(void* first, void* second, void*)
{
    return std::strcmp(static_cast<const char*>(first), static_cast<const char*>(second));
}

bool asked_for(cups_array_t* ra, const char* name)
{
    return ra == nullptr || cupsArrayFind(ra, const_cast<char*>(name)) != nullptr;
}

}  // namespace

extern "C" void _papplJobCopyStateNoLock(pappl_job_t* job, ipp_tag_t group_tag, ipp_t* ipp, cups_array_t* ra)
{
    static const auto library = printer_app::pappl_own_function<CopyState>("_papplJobCopyStateNoLock");
    if (library == nullptr)
        return;
    // Read without the job's lock, as PAPPL reads it here: the caller holds it.
    const pappl_jreason_t reasons = papplJobGetReasons(job);
    if (!(reasons & LAST_REASON) || !asked_for(ra, "job-state-reasons")) {
        library(job, group_tag, ipp, ra);
        return;
    }

    // PAPPL's own for the other two, asked for by name.
    cups_array_t* const others = cupsArrayNew(compare_names, nullptr);
    for (const char* name : {"job-state", "job-state-message"}) {
        if (asked_for(ra, name))
            cupsArrayAdd(others, const_cast<char*>(name));
    }
    if (cupsArrayCount(others) > 0)
        library(job, group_tag, ipp, others);
    cupsArrayDelete(others);
    add_reasons(reasons, group_tag, ipp);
}
