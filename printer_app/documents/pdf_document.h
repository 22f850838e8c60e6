#pragma once

#include <pappl/pappl.h>

namespace printer_app {

// A PDF document, its pages rendered by Poppler (pdf_rendering.h) in a process of its own, so
// that a page that takes longer than the page-render-timeout (service_limits.h) is stopped, one that takes the library's memory past the
// document's bound or brings it down ends that process and not the server, and the job says
// why. The pages of page-ranges go to the printer one by one, for each copy, each once it is
// drawn whole.
bool print_pdf_document(pappl_job_t* job, pappl_device_t* device, void* context);

// The renderer's own sub-command, which print_pdf_document starts: `voltena-printer-app
// pdf-renderer FILE`, its standard input and output the pipes to the job. It never returns.
inline constexpr char PDF_RENDERER_COMMAND[] = "pdf-renderer";
[[noreturn]] void run_pdf_renderer(const char* filename);

}  // namespace printer_app
