/*
 * Adds a web page to a printer that lists its jobs, each with the message the job was left with.
 * add_job_messages_page registers the address and its link once; every request then runs
 * serve_job_messages, which looks the printer up with match_path and has show_job write one table
 * row for each job.
 */
#include "printer_app/job_messages_page.h"

#include <cstring>

namespace printer_app {

namespace {

constexpr char SUBPATH[] = "messages";
constexpr char TITLE[] = "Job Messages";

// Carries the requested path into the iteration over printers and the match back out; printer
// stays null when none matches.
struct PrinterAtPath {
    const char* path;
    pappl_printer_t* printer = nullptr;
};

void match_path(pappl_printer_t* printer, void* data)
{
    auto* wanted = static_cast<PrinterAtPath*>(data);
    char path[256];
    // The path is built from the same SUBPATH as at registration, so the two strings are equal for
    // the right printer.
    if (papplPrinterGetPath(printer, SUBPATH, path, sizeof path) != nullptr && std::strcmp(path, wanted->path) == 0)
        wanted->printer = printer;
}

void show_job(pappl_job_t* job, void* data)
{
    auto* client = static_cast<pappl_client_t*>(data);
    const char* message = papplJobGetMessage(job);
    // papplClientHTMLPrintf escapes the values it fills in, so a job name holding a < shows as
    // text. A job without a message gets an empty cell.
    papplClientHTMLPrintf(client, "              <tr><td>%d</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\n",
                          papplJobGetID(job), papplJobGetName(job), papplJobGetUsername(job),
                          ippEnumString("job-state", static_cast<int>(papplJobGetState(job))),
                          message != nullptr ? message : "");
}

// The page is found by its path, not by a printer kept from when it was added: the resource
// outlives a printer that is deleted, and serves one made again under the same name.
bool serve_job_messages(pappl_client_t* client, void*)
{
    PrinterAtPath wanted{papplClientGetURI(client)};
    papplSystemIteratePrinters(papplClientGetSystem(client), match_path, &wanted);
    // The address can still be asked for after its printer is gone; that request is answered as
    // not found.
    if (wanted.printer == nullptr)
        return papplClientRespond(client, HTTP_STATUS_NOT_FOUND, nullptr, nullptr, 0, 0);
    papplClientHTMLPrinterHeader(client, wanted.printer, TITLE, 0, nullptr, nullptr);
    papplClientHTMLPuts(client, "    <div class=\"row\">\n"
                                "      <div class=\"col-12\">\n"
                                "        <table class=\"list\" summary=\"Job Messages\">\n"
                                "          <thead>\n"
                                "            <tr><th>Job #</th><th>Name</th><th>Owner</th><th>State</th>"
                                "<th>Message</th></tr>\n"
                                "          </thead>\n"
                                "          <tbody>\n");
    // Starts at the first job, and the limit of 0 means no limit.
    papplPrinterIterateAllJobs(wanted.printer, show_job, client, 1, 0);
    papplClientHTMLPuts(client, "          </tbody>\n"
                                "        </table>\n"
                                "      </div>\n"
                                "    </div>\n");
    papplClientHTMLPrinterFooter(client);
    return true;
}

}  // namespace

void add_job_messages_page(pappl_printer_t* printer)
{
    char path[256];
    // Without a path, neither the page nor a link to it is added.
    if (papplPrinterGetPath(printer, SUBPATH, path, sizeof path) == nullptr)
        return;
    papplSystemAddResourceCallback(papplPrinterGetSystem(printer), path, "text/html", serve_job_messages, nullptr);
    papplPrinterAddLink(printer, TITLE, path, PAPPL_LOPTIONS_JOB);
}

}  // namespace printer_app
