#pragma once

// The program's whole run: argv[0] selects the machine, argv[1] names the bitmap. The job's
// context is the program's own, over the platform's console, keyboard and printer port. Returns
// the exit status (job/print_job.h); the caller ends the process with it.
int run_job(int argc, const char* const* argv);
