#pragma once

#include <pappl/pappl.h>

#include <functional>
#include <string>

namespace printer_app {

// A web page of the printer's own at PATH/subpath, a table in PAPPL's page frame: the page of
// the printer whose path the client asked for, found by its path, not by a printer kept from
// when it was added (the resource outlives a printer that is deleted, and serves one made again
// under the same name). columns is the table's heading row; rows writes the rows, each
// "<tr>...</tr>". A path of no printer is not found.
bool serve_printer_table(pappl_client_t* client, const char* subpath, const char* title, const char* columns,
                         const std::function<void(pappl_printer_t*)>& rows);

// The printer whose PATH/subpath the client asked for, or none.
pappl_printer_t* printer_at_path(pappl_client_t* client, const char* subpath);

// Serves the printer's PATH/subpath with serve; the path, empty if the printer has none.
std::string add_printer_page(pappl_printer_t* printer, const char* subpath, pappl_resource_cb_t serve);

}  // namespace printer_app
