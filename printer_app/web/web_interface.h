#pragma once

#include <pappl/pappl.h>

namespace printer_app {

// The system's name as users see it: the web pages' title, and its name on the network.
inline constexpr char SYSTEM_NAME[] = "Voltena Printer Application";

// The web pages' footer and the system's icons. Called before the system runs: PAPPL keeps the
// first resource added at a path, and adds its own icons as the system starts.
void set_up_web_interface(pappl_system_t* system);

}  // namespace printer_app
