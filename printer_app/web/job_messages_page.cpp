/*
 * Serves a printer's web table of its jobs, a row for each with its message and first page
 * pictures. Adding the page also links it among the printer's job links. A request goes through
 * the shared table page, which calls back here for the rows, and job_page.h supplies the link and
 * pictures in each row.
 */
#include "printer_app/web/job_messages_page.h"

#include <string>

#include "printer_app/web/job_page.h"
#include "printer_app/web/printer_table_page.h"

namespace printer_app {

namespace {

// The job's own page links back here with this subpath written out as a literal, so change both
// together.
constexpr char SUBPATH[] = "messages";
constexpr char TITLE[] = "Job Messages";
// The pages' pictures in the list, in pixels, and how many of a job's; the job's own page shows
// them all, whole.
constexpr int PAGE_PICTURE_HEIGHT = 80;
constexpr size_t PAGE_PICTURES_LISTED = 8;

void show_job(pappl_job_t* job, void* data)
{
    auto* client = static_cast<pappl_client_t*>(data);
    const char* message = papplJobGetMessage(job);
    const std::string page = job_page_path(papplJobGetPrinter(job), job);
    papplClientHTMLPrintf(client,
                          "              <tr><td><a href=\"%s\">%d</a></td><td><a href=\"%s\">%s</a></td><td>%s</td>"
                          "<td>%s</td><td>%s</td><td>\n",
                          page.c_str(), papplJobGetID(job), page.c_str(), papplJobGetName(job), papplJobGetUsername(job),
                          ippEnumString("job-state", static_cast<int>(papplJobGetState(job))),
                          message != nullptr ? message : "");
    write_page_pictures(client, job, PAGE_PICTURE_HEIGHT, PAGE_PICTURES_LISTED);
    papplClientHTMLPuts(client, "              </td></tr>\n");
}

bool serve_job_messages(pappl_client_t* client, void*)
{
    // These six headings stand over the six cells show_job writes, the last filled by
    // write_page_pictures; keep their number and order alike.
    return serve_printer_table(client, SUBPATH, TITLE,
                               "<th>Job #</th><th>Name</th><th>Owner</th><th>State</th><th>Message</th>"
                               "<th>Pages received</th>",
                               [client](pappl_printer_t* printer) {
                                   // Starts at the printer's first job, and the limit of 0 means
                                   // no limit.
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
