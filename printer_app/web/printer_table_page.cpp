/*
 * Serves web pages that show one printer's data as a table. add_printer_page registers a page
 * under the printer's own path with no data for the callback, so serve_printer_table finds the
 * printer again by comparing the request's URI with each printer's path for the subpath. Both must
 * therefore be given the same subpath.
 */
#include "printer_app/web/printer_table_page.h"

#include <cstring>

namespace printer_app {

namespace {

struct PrinterAtPath {
    const char* path;
    const char* subpath;
    pappl_printer_t* printer = nullptr;
};

void match_path(pappl_printer_t* printer, void* data)
{
    auto* wanted = static_cast<PrinterAtPath*>(data);
    char path[256];
    // The match is exact: a URI with anything more after the subpath finds no printer.
    if (papplPrinterGetPath(printer, wanted->subpath, path, sizeof path) != nullptr &&
        std::strcmp(path, wanted->path) == 0)
        wanted->printer = printer;
}

}  // namespace

pappl_printer_t* printer_at_path(pappl_client_t* client, const char* subpath)
{
    PrinterAtPath wanted{papplClientGetURI(client), subpath};
    // Without a URI nothing can match, and strcmp must not be given a null.
    if (wanted.path != nullptr)
        papplSystemIteratePrinters(papplClientGetSystem(client), match_path, &wanted);
    return wanted.printer;
}

bool serve_printer_table(pappl_client_t* client, const char* subpath, const char* title, const char* columns,
                         const std::function<void(pappl_printer_t*)>& rows)
{
    pappl_printer_t* const printer = printer_at_path(client, subpath);
    if (printer == nullptr)
        return papplClientRespond(client, HTTP_STATUS_NOT_FOUND, nullptr, nullptr, 0, 0);
    papplClientHTMLPrinterHeader(client, printer, title, 0, nullptr, nullptr);
    papplClientHTMLPrintf(client,
                          "    <div class=\"row\">\n"
                          "      <div class=\"col-12\">\n"
                          "        <table class=\"list\" summary=\"%s\">\n"
                          "          <thead>\n"
                          "            <tr>",
                          title);
    // The heading row is markup: PAPPL's printf escapes what it puts in for %s.
    papplClientHTMLPuts(client, columns);
    papplClientHTMLPuts(client, "</tr>\n"
                                "          </thead>\n"
                                "          <tbody>\n");
    // Called inside the table's body, so rows has to write whole table rows, and itself escape
    // text it sends through papplClientHTMLPuts.
    rows(printer);
    papplClientHTMLPuts(client, "          </tbody>\n"
                                "        </table>\n"
                                "      </div>\n"
                                "    </div>\n");
    papplClientHTMLPrinterFooter(client);
    return true;
}

std::string add_printer_page(pappl_printer_t* printer, const char* subpath, pappl_resource_cb_t serve)
{
    char path[256];
    // An empty result tells the caller that no page was registered.
    if (papplPrinterGetPath(printer, subpath, path, sizeof path) == nullptr)
        return {};
    papplSystemAddResourceCallback(papplPrinterGetSystem(printer), path, "text/html", serve, nullptr);
    return path;
}

}  // namespace printer_app
