#pragma once

#include <pappl/pappl.h>

namespace printer_app {

// The most copies of a document one job prints, as PAPPL checks a job's copies.
inline constexpr int MOST_COPIES = 999;

// How many copies of its document a job prints: its copies attribute, 1 when it has none.
int job_copies(pappl_job_t* job);

// Whether a job's copies are collated, each a whole document in order (PAPPL's default), or
// not: each page copies times over, as multiple-document-handling
// separate-documents-uncollated-copies asks (CUPS asks so for a job without collate).
bool job_collates_copies(pappl_job_t* job);

}  // namespace printer_app
