#pragma once

#include <pappl/pappl.h>

#include <string>

namespace printer_app {

// A web page of each job, PATH/job?id=N, which PAPPL has none of: the job's name, owner, state
// and message, and a small picture of each page the printer received of it, drawn from the
// stream it was sent (page_pictures.h). The pictures are served at PATH/page-picture?job=N&page=P.
// They are as open as the job's name is on the printer's pages: whoever may look at those, from
// this machine or another, may look at these; no one administers here.
void add_job_page(pappl_printer_t* printer);

// The job page's path for a job of printer.
std::string job_page_path(pappl_printer_t* printer, pappl_job_t* job);

// The pictures of the job's first most_shown pages as HTML, each a link to the picture at its
// full size, shown at most display_height pixels high; then a line on pages not shown, or why
// there are none.
void write_page_pictures(pappl_client_t* client, pappl_job_t* job, int display_height, size_t most_shown);

}  // namespace printer_app
