#pragma once

#include <pappl/pappl.h>

#include <cstdint>
#include <span>
#include <string>

namespace printer_app {

// A document in the printer's own language, checked against the language as it is read and
// sent on as it stands, each part once it is found good and only whole: the set-up with the
// first row, then row by row. Its first fault refuses it with the offset and reason; a fault
// after the first row ends the print after the rows before it with the closing sequence, as a
// cancel does, so the printer is never left inside a command. Memory is that of a few rows,
// whatever the stream's length.
bool print_printer_stream(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);

// Empty when bytes are one complete printer stream; otherwise why not, with the offset.
std::string printer_stream_fault(std::span<const uint8_t> bytes);

}  // namespace printer_app
