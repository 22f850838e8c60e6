#pragma once

#include <cups/cups.h>

#include <chrono>
#include <string>

// What one network client may take of the server: connections at once from its address, and
// how long a request may take to arrive. Set once from the server's options, before it serves;
// read by the connection watch and PAPPL's mended functions (pappl_mends/).

namespace printer_app {

struct ServiceLimits {
    // Connections open at once from one client address (a local user counts by user id);
    // more are closed as soon as they are accepted.
    int connections_per_address = 32;
    // From a request's first byte until its header has arrived.
    std::chrono::seconds header_time = std::chrono::seconds(30);
    // The waiting in which a request's document must bring each kilobyte, and its IPP
    // attributes arrive in full (connection_watch.h).
    std::chrono::seconds document_idle_time = std::chrono::seconds(60);
    // The longest a PDF page may take to render (pdf_document.h).
    std::chrono::seconds page_render_time = std::chrono::seconds(30);
};

const ServiceLimits& service_limits();

// Reads max-connections-per-address, header-timeout, document-timeout and page-render-timeout; false, with a
// message on the standard error that names the option and the value, if one is out of range.
bool read_service_limits(int num_options, cups_option_t* options, const char* program);

// The file the server logs to, as it was given to PAPPL: a path, "-" or "syslog".
void set_log_file(std::string path);
const std::string& log_file();

}  // namespace printer_app
