#include "printer_app/web/job_messages_page.h"

#include "printer_app/web/printer_table_page.h"

namespace printer_app {

namespace {

constexpr char SUBPATH[] = "messages";
constexpr char TITLE[] = "Job Messages";

void show_job(pappl_job_t* job, void* data)
{
    auto* client = static_cast<pappl_client_t*>(data);
    const char* message = papplJobGetMessage(job);
    papplClientHTMLPrintf(client, "              <tr><td>%d</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\n",
                          papplJobGetID(job), papplJobGetName(job), papplJobGetUsername(job),
                          ippEnumString("job-state", static_cast<int>(papplJobGetState(job))),
                          message != nullptr ? message : "");
}

bool serve_job_messages(pappl_client_t* client, void*)
{
    return serve_printer_table(client, SUBPATH, TITLE,
                               "<th>Job #</th><th>Name</th><th>Owner</th><th>State</th><th>Message</th>",
                               [client](pappl_printer_t* printer) {
                                   papplPrinterIterateAllJobs(printer, show_job, client, 1, 0);
                               });
}

}  // namespace

void add_job_messages_page(pappl_printer_t* printer)
{
    const std::string path = add_printer_page(printer, SUBPATH, serve_job_messages);
    if (!path.empty())
        papplPrinterAddLink(printer, TITLE, path.c_str(), PAPPL_LOPTIONS_JOB);
}

}  // namespace printer_app
