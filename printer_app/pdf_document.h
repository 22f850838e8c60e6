#pragma once

#include <pappl/pappl.h>

#include <chrono>

namespace printer_app {

// The longest a PDF page may take to render before its job is ended with nothing of the page sent.
inline constexpr std::chrono::seconds PDF_PAGE_TIME_LIMIT{30};

// A PDF document, its pages rendered by Poppler (pdf_rendering.h) in a process of its own, so
// that a page that takes too long is stopped, one that takes the library's memory past the
// document's bound or brings it down ends that process and not the server, and the job says
// why. The pages of page-ranges go to the printer one by one, for each copy, each once it is
// drawn whole.
bool print_pdf_document(pappl_job_t* job, pappl_device_t* device, void* context);

}  // namespace printer_app
