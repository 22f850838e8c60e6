/*
 * Serves a web page for one job and, at a second path, the PNG picture of one of its pages. Both
 * requests name the job in their query, and requested_job looks it up in the printer found from
 * the request's path. The job's page holds only links to the pictures, so a browser fetches each
 * one with a request of its own. write_page_pictures builds those links, for this page and for the
 * job messages list alike.
 */
#include "printer_app/web/job_page.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "printer_app/web/page_pictures.h"
#include "printer_app/web/printer_table_page.h"

namespace printer_app {

namespace {

constexpr char JOB_SUBPATH[] = "job";
constexpr char PICTURE_SUBPATH[] = "page-picture";
// While the job prints its page is looked at again this often, for the pages to come.
constexpr int REFRESH_SECONDS = 5;

// Empty when PAPPL gives no path, for instance when it does not fit the buffer; add_job_page tests
// for that before it registers anything.
std::string printer_path(pappl_printer_t* printer, const char* subpath)
{
    char path[256];
    return papplPrinterGetPath(printer, subpath, path, sizeof path) != nullptr ? path : "";
}

// A whole number from 1 to INT_MAX in the request's query, or 0.
int query_number(int count, cups_option_t* form, const char* name)
{
    // The first character must be a digit from 1 to 9 because strtol alone would accept leading
    // blanks and signs: " 5", "+5" and "05" all give 0 here.
    const char* const value = cupsGetOption(name, count, form);
    if (value == nullptr || *value < '1' || *value > '9')
        return 0;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    const long number = std::strtol(value, &end, 10);
    // "12x" fails on its unread tail. Where long has 64 bits, 2147483648 passes strtol without
    // error, and only the comparison with INT_MAX keeps the cast from changing it.
    return *end == '\0' && errno == 0 && number <= INT_MAX ? static_cast<int>(number) : 0;
}

// The job a request's query names, of the printer at its path with subpath.
pappl_job_t* requested_job(pappl_client_t* client, const char* subpath, const char* id_name, int* page)
{
    // A failure here returns before page is written, so a caller that passes page must set it
    // beforehand.
    pappl_printer_t* const printer = printer_at_path(client, subpath);
    if (printer == nullptr)
        return nullptr;
    cups_option_t* form = nullptr;
    const int count = papplClientGetForm(client, &form);
    const int id = query_number(count, form, id_name);
    if (page != nullptr)
        *page = query_number(count, form, "page");
    // The values looked up point into the form, so it is freed only once both numbers have been
    // read.
    cupsFreeOptions(count, form);
    return id > 0 ? papplPrinterFindJob(printer, id) : nullptr;
}

// Relies on the order of IPP's job states: pending, held and processing come before stopped,
// canceled, aborted and completed.
bool is_finished(pappl_job_t* job)
{
    return papplJobGetState(job) >= IPP_JSTATE_STOPPED;
}

void write_row(pappl_client_t* client, const char* heading, const char* value)
{
    papplClientHTMLPrintf(client, "            <tr><th>%s</th><td>%s</td></tr>\n", heading, value);
}

bool serve_job_page(pappl_client_t* client, void*)
{
    if (papplClientGetMethod(client) != HTTP_STATE_GET)
        return papplClientRespond(client, HTTP_STATUS_METHOD_NOT_ALLOWED, nullptr, nullptr, 0, 0);
    pappl_job_t* const job = requested_job(client, JOB_SUBPATH, "id", nullptr);
    if (job == nullptr)
        return papplClientRespond(client, HTTP_STATUS_NOT_FOUND, nullptr, nullptr, 0, 0);
    pappl_printer_t* const printer = papplJobGetPrinter(job);
    const std::string title = "Job " + std::to_string(papplJobGetID(job));
    // A refresh of 0 turns reloading off, so the page stops asking once the job can gain no more
    // pictures.
    papplClientHTMLPrinterHeader(client, printer, title.c_str(), is_finished(job) ? 0 : REFRESH_SECONDS, nullptr,
                                 nullptr);
    papplClientHTMLPuts(client, "    <div class=\"row\">\n"
                                "      <div class=\"col-12\">\n"
                                "        <table class=\"form\" summary=\"Job\">\n"
                                "          <tbody>\n");
    const char* const message = papplJobGetMessage(job);
    write_row(client, "Name:", papplJobGetName(job));
    write_row(client, "Owner:", papplJobGetUsername(job));
    write_row(client, "State:", ippEnumString("job-state", static_cast<int>(papplJobGetState(job))));
    write_row(client, "Message:", message != nullptr ? message : "");
    papplClientHTMLPuts(client, "          </tbody>\n"
                                "        </table>\n"
                                "        <h2 class=\"title\">Pages the printer received</h2>\n");
    write_page_pictures(client, job, static_cast<int>(preview::PageThumbnail::LONGEST_SIDE),
                        PagePictures::MOST_PAGES_A_JOB);
    papplClientHTMLPrintf(client, "        <p><a class=\"btn\" href=\"%s\">Job Messages</a></p>\n",
                          printer_path(printer, "messages").c_str());
    papplClientHTMLPuts(client, "      </div>\n"
                                "    </div>\n");
    papplClientHTMLPrinterFooter(client);
    return true;
}

bool serve_page_picture(pappl_client_t* client, void*)
{
    if (papplClientGetMethod(client) != HTTP_STATE_GET)
        return papplClientRespond(client, HTTP_STATUS_METHOD_NOT_ALLOWED, nullptr, nullptr, 0, 0);
    int page = 0;
    pappl_job_t* const job = requested_job(client, PICTURE_SUBPATH, "job", &page);
    std::string png;
    // The tests run in this order so that key_of gets a job that was found and read gets a page
    // number of at least 1.
    if (job == nullptr || page == 0 || !page_pictures().read(key_of(job), static_cast<size_t>(page), png))
        return papplClientRespond(client, HTTP_STATUS_NOT_FOUND, nullptr, nullptr, 0, 0);
    // This sends the headers alone, with the picture's size as the content length; the body
    // written below must be exactly that many bytes.
    if (!papplClientRespond(client, HTTP_STATUS_OK, nullptr, "image/png", 0, png.size()))
        return false;
    http_t* const http = papplClientGetHTTP(client);
    // A short write counts as failure, and the flush pushes out what the connection still buffers.
    return httpWrite2(http, png.data(), png.size()) == static_cast<ssize_t>(png.size()) && httpFlushWrite(http) >= 0;
}

}  // namespace

void add_job_page(pappl_printer_t* printer)
{
    add_printer_page(printer, JOB_SUBPATH, serve_job_page);
    // The picture is a bare PNG, not a page of HTML, so it is registered with the system directly.
    // The callback gets no data: it finds its printer again from the path requested.
    const std::string pictures = printer_path(printer, PICTURE_SUBPATH);
    if (!pictures.empty())
        papplSystemAddResourceCallback(papplPrinterGetSystem(printer), pictures.c_str(), "image/png",
                                       serve_page_picture, nullptr);
}

std::string job_page_path(pappl_printer_t* printer, pappl_job_t* job)
{
    // Job 12 gives the job page's path followed by "?id=12", the name serve_job_page looks up.
    return printer_path(printer, JOB_SUBPATH) + "?id=" + std::to_string(papplJobGetID(job));
}

void write_page_pictures(pappl_client_t* client, pappl_job_t* job, int display_height, size_t most_shown)
{
    const PagePictures::Job kept = page_pictures().job(key_of(job));
    const std::string pictures = printer_path(papplJobGetPrinter(job), PICTURE_SUBPATH) +
                                 "?job=" + std::to_string(papplJobGetID(job)) + "&page=";
    if (!kept.pages.empty()) {
        papplClientHTMLPuts(client, "        <div class=\"page-pictures\">");
        for (const PagePictures::Page& page : kept.pages) {
            // Stopping at the first number past the limit relies on the pages being in ascending
            // order.
            if (page.number > most_shown)
                break;
            const std::string url = pictures + std::to_string(page.number);
            const std::string caption =
                "Page " + std::to_string(page.number) + (page.whole ? "" : ", as far as it was sent");
            // PAPPL escapes the string arguments for HTML but not the format itself, so the "&" in
            // the url is written correctly inside the attributes.
            papplClientHTMLPrintf(client,
                                  "<figure style=\"display:inline-block;margin:0 8px 8px 0;vertical-align:top\">"
                                  "<a href=\"%s\"><img src=\"%s\" alt=\"%s\" style=\"max-height:%dpx;"
                                  "border:1px solid #888;background:#fff\"></a>"
                                  "<figcaption>%s</figcaption></figure>",
                                  url.c_str(), url.c_str(), caption.c_str(), display_height, caption.c_str());
        }
        papplClientHTMLPuts(client, "</div>\n");
    }
    // At most one note is written, and the order of the tests decides which. With 40 pages sent,
    // 30 pictured and a limit of 8, the list points to the job's page for all 30; with a limit of
    // 30 or more, the note says that the first 30 of the 40 are pictured. When every page sent is
    // shown, the note stays empty and no paragraph is written.
    std::string note;
    if (kept.let_go)
        note = "The pictures of this job were let go to keep the pictures kept within " +
               std::to_string(PagePictures::MOST_PICTURES) + " and " +
               std::to_string(PagePictures::MOST_BYTES >> 20) + " MB.";
    else if (kept.pages.size() > most_shown)
        note = "The job's page shows all " + std::to_string(kept.pages.size()) + " pages pictured.";
    else if (kept.pages_sent > kept.pages.size())
        note = "The first " + std::to_string(kept.pages.size()) + " of the " + std::to_string(kept.pages_sent) +
               " pages sent are pictured.";
    else if (kept.pages.empty() && is_finished(job))
        note = "Nothing of this job reached the printer.";
    else if (kept.pages.empty())
        note = "Nothing yet: each page shows here once the printer has received it.";
    if (!note.empty())
        papplClientHTMLPrintf(client, "        <p class=\"page-pictures-note\">%s</p>\n", note.c_str());
}

}  // namespace printer_app
