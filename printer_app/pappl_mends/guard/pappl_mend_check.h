#pragma once

#include <string>

namespace printer_app {

// Why the program's mends of PAPPL (pappl_mends/) would not apply in this process, or empty when
// they do: the libpappl it loaded must be the release they were proven on, and must reach each
// mended function through the dynamic linker. The answer names the library's path and the
// functions or the release at fault. A server refuses to start on a fault.
std::string pappl_mend_fault();

}  // namespace printer_app
