#pragma once

#include <pappl/pappl.h>

#include <string>

namespace printer_app {

// The name the program was started under: PAPPL's main loop names its state file and local
// socket after it, and the default spool directory follows.
void set_program_name(const char* argument0);
// The program name, and whether the command line starts a server: only a server locks and
// keeps the state (state_file.h).
void set_command_line(int argc, char** argv);

// The system callback of the main loop: the server options of PAPPL's standard command line,
// then what is this application's own (its document formats and driver).
pappl_system_t* create_system(int num_options, cups_option_t* options, void* context);

// The document format of a file by its first bytes, for the formats PAPPL does not know.
const char* detect_format(const unsigned char* header, size_t size, void* context);

}  // namespace printer_app
