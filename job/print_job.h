#pragma once

// Exit statuses of a job.
inline constexpr int JOB_COMPLETED = 0;   // printed, or ended early with ESC
inline constexpr int JOB_REFUSED = 1;     // no file, or a file refused: nothing reached the printer
inline constexpr int JOB_INCOMPLETE = 2;  // printing began but the bitmap could not be read to its end

// The whole print job: argv[0] selects the machine, argv[1] names the bitmap. Returns the exit
// status; the caller ends the process with it.
int print_job(int argc, const char* const* argv);
