#pragma once

#include <pappl/pappl.h>

#include <cstdint>
#include <span>
#include <string>

namespace printer_app {

// A document in the printer's own language: checked whole against the language before a byte
// goes out, refused with the offset and reason of its first fault, and otherwise sent as it
// stands, row by row, so that a cancel ends it after a whole row with the closing sequence.
bool print_printer_stream(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);

// Empty when bytes are one complete printer stream; otherwise why not, with the offset.
std::string printer_stream_fault(std::span<const uint8_t> bytes);

}  // namespace printer_app
