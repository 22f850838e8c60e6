#pragma once

// Sets the process up for the job, before its first message: whatever the platform must settle
// before anything is read or written.
void start_process();

// Ends the process with status, after the platform has finished its own business (flushed what
// it holds for the printer, put the console back as it found it). A platform that finds it could
// not finish that business ends with status 2 instead and says why on the error stream.
[[noreturn]] void end_process(int status);
