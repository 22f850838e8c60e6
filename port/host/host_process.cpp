#include "port/host/host_process.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "port/host/printer_output.h"
#include "port/platform/process.h"

namespace {

inline constexpr int PRINTER_OUTPUT_FAILED = 2;

// A printer device or console pipe whose reader went away must give a message and a status,
// not a silent death: writes then fail with EPIPE instead.
const bool g_broken_pipes_reported = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

}  // namespace

void end_process(int status)
{
    if (!finish_printer_output())
        status = PRINTER_OUTPUT_FAILED;
    restore_terminal();
    exit(status);
}

void abandon_process(int status)
{
    restore_terminal();
    _exit(status);
}
