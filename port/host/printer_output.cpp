/*
 * Carries the printer's bytes to a file or device whose path comes from the environment or a
 * default. The first write opens the output, and g_output stays -1 until then. A failed open or
 * write ends the process on the spot, while a failed close is reported to the caller as false.
 */
#include "port/host/printer_output.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "port/host/host_process.h"
#include "port/host/posix_raw_file.h"
#include "port/host/platform_port_io.h"
#include "port/platform/console.h"

namespace {

inline constexpr int PRINTER_OUTPUT_FAILED = 2;
inline constexpr char PRINTER_OPEN_ERROR[] = "Printer Open Error [%s] %s\r\n";
inline constexpr char PRINTER_WRITE_ERROR[] = "Printer Write Error [%s] %s\r\n";

int g_output = -1;

const char* printer_path()
{
    const char* path = getenv(PRINTER_PATH_VARIABLE);
    return path != nullptr && path[0] != '\0' ? path : DEFAULT_PRINTER_PATH;
}

// Leaves through abandon_process because end_process would flush the printer again and could come
// straight back here.
[[noreturn]] void fail(const char* message, int error)
{
    console_print(ConsoleStream::ERROR, message, printer_path(), strerror(error));
    abandon_process(PRINTER_OUTPUT_FAILED);
}

// Opens the output; a regular file is emptied only once it is known not to be the bitmap itself.
void open_output()
{
    do {
        g_output = open(printer_path(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    } while (g_output < 0 && errno == EINTR);
    if (g_output < 0)
        fail(PRINTER_OPEN_ERROR, errno);
    struct stat output;
    if (fstat(g_output, &output) != 0)
        fail(PRINTER_OPEN_ERROR, errno);
    // Devices and pipes hold no old contents, and ftruncate would fail on them.
    if (!S_ISREG(output.st_mode))
        return;
    if (raw_file_is(output)) {
        console_print(ConsoleStream::ERROR, PRINTER_OPEN_ERROR, printer_path(), "it is the bitmap being printed");
        abandon_process(PRINTER_OUTPUT_FAILED);
    }
    if (ftruncate(g_output, 0) != 0)
        fail(PRINTER_OPEN_ERROR, errno);
}

}  // namespace

void write_to_printer_output(const uint8_t* bytes, size_t count, void*)
{
    if (g_output < 0)
        open_output();
    while (count > 0) {
        const ssize_t written = write(g_output, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno, so EIO stands in for it.
        if (written <= 0)
            fail(PRINTER_WRITE_ERROR, written < 0 ? errno : EIO);
        bytes += written;
        count -= static_cast<size_t>(written);
    }
}

bool finish_printer_output()
{
    // Flushed before g_output is tested: a small job's first bytes, and so the open, may come only
    // now.
    g_virtual_machine.flush_printer();
    if (g_output < 0)
        return true;
    const int output = g_output;
    g_output = -1;
    // Linux has released the descriptor even when close reports EINTR, so that is no failure and
    // close is not retried.
    if (close(output) != 0 && errno != EINTR) {
        console_print(ConsoleStream::ERROR, PRINTER_WRITE_ERROR, printer_path(), strerror(errno));
        return false;
    }
    return true;
}
