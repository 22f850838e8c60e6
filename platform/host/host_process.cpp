#include "platform/host/host_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/host/printer_output.h"
#include "platform/host/terminal_keyboard.h"
#include "platform/interfaces/process.h"
#include "platform/posix/posix_console.h"

void start_process()
{
    // A printer device or console pipe whose reader went away, or a file that reached its size
    // limit, must give a message and a status, not a silent death, so writes fail instead.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    // A process started with standard input, output or error closed gets /dev/null there, so the
    // bitmap is never opened as descriptor 0 and read as keys, and no message lands in it.
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
}

void end_process(int status)
{
    flush_standard_output();
    if (!finish_printer_output())
        status = PRINTER_OUTPUT_FAILED;
    restore_terminal();
    exit(status);
}

void abandon_process(int status)
{
    flush_standard_output();
    restore_terminal();
    _exit(status);
}
