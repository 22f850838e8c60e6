#pragma once

#include <pappl/pappl.h>

namespace printer_app {

// PAPPL retries a printer device that refuses to open, with the printer stopped and its job
// processing, but says nothing of why. The watch marks such a printer offline, so a client sees
// the reason; the next job that reaches the device clears it. It also starts jobs that wait with
// nothing printing, as the jobs restored from the saved state do, and first makes pending again
// the jobs the server's stop interrupted.
void watch_printer_devices(pappl_system_t* system);

}  // namespace printer_app
