/*
 * Reads a job's copy count and collation from its IPP attributes, falling back to one collated
 * copy when they are absent.
 */
#include "printer_app/documents/job_copies.h"

#include <algorithm>
#include <cstring>

namespace printer_app {

int job_copies(pappl_job_t* job)
{
    ipp_attribute_t* const copies = papplJobGetAttribute(job, "copies");
    if (copies == nullptr || ippGetValueTag(copies) != IPP_TAG_INTEGER)
        return 1;
    // A request for 0 copies prints 1, and one for 5000 prints 999.
    return std::clamp(ippGetInteger(copies, 0), 1, MOST_COPIES);
}

bool job_collates_copies(pappl_job_t* job)
{
    ipp_attribute_t* const handling = papplJobGetAttribute(job, "multiple-document-handling");
    const char* const value = handling != nullptr ? ippGetString(handling, 0, nullptr) : nullptr;
    return value == nullptr || std::strcmp(value, "separate-documents-uncollated-copies") != 0;
}

}  // namespace printer_app
