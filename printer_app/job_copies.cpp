/*
 * Reads a job's number of copies and holds it between 1 and MOST_COPIES, so 0 becomes 1.
 */
#include "printer_app/job_copies.h"

#include <algorithm>

namespace printer_app {

int job_copies(pappl_job_t* job)
{
    ipp_attribute_t* const copies = papplJobGetAttribute(job, "copies");
    if (copies == nullptr || ippGetValueTag(copies) != IPP_TAG_INTEGER)
        return 1;
    return std::clamp(ippGetInteger(copies, 0), 1, MOST_COPIES);
}

}  // namespace printer_app
