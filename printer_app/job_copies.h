#pragma once

#include <pappl/pappl.h>

namespace printer_app {

// The most copies of a document one job prints, as PAPPL checks a job's copies.
inline constexpr int MOST_COPIES = 999;

// How many copies of its document a job prints: its copies attribute, 1 when it has none.
int job_copies(pappl_job_t* job);

}  // namespace printer_app
