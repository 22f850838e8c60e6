#pragma once

#include <pappl/pappl.h>

#include <string>

namespace printer_app {

// Where PAPPL 1.3.1's main loop keeps the state of a program of that name, and so where this
// one keeps it: as root /var/lib/NAME.state; otherwise under $XDG_CONFIG_HOME, ~/.config or,
// failing both, the temporary directory as NAMEUID.state. Other programs find it there.
std::string state_file_path(const std::string& program_name);

// One server a state: an exclusive lock on STATE.lock, held until the process ends (a killed
// server's lock goes with it). False, with a message on the standard error that names the
// server holding it, when another process holds it.
bool lock_state_file(const std::string& state_path, const char* program_name);

// Loads the state kept at state_path and saves every change there from now on, so that a
// failed save (a full disk, a kill in the middle) keeps the last saved state whole.
void keep_state(pappl_system_t* system, const std::string& state_path);

// Waits until every state handed to the thread that writes it is on the disk: for a process that
// ends without running its destructors, which would wait for it.
void finish_saving_state();

// Whether the command line starts a server (PAPPL's main loop's sub-command "server").
bool starts_server(int argc, char** argv);

}  // namespace printer_app
