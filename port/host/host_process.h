#pragma once

// Ends the process at once with status, putting the terminal back first, without handing over
// anything still held for the printer. For failures of the printer output itself.
[[noreturn]] void abandon_process(int status);

// Puts the terminal back as the job found it, if the keyboard had changed it.
void restore_terminal();
