#pragma once

#include <pappl/pappl.h>

namespace printer_app {

// A web page of the printer's own, linked from its Jobs section, that lists each job with its
// state and message: why a job was aborted, which PAPPL's own job list and the jobs
// sub-command do not show (they give the job's number, name, owner and state alone), and a
// small picture of each page the printer received; each job links to its own page (job_page.h).
void add_job_messages_page(pappl_printer_t* printer);

}  // namespace printer_app
