#pragma once

// Ends the process at once with status, putting the terminal back first, without handing over
// anything still held for the printer. For failures of the printer output itself.
[[noreturn]] void abandon_process(int status);
