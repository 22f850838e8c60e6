#include "platform/posix/posix_console.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "platform/interfaces/console.h"

// Linux text streams are byte streams: the messages' own CR LF go out as they are. Standard output
// that is not a terminal (a file, a pipe) is written a block at a time, as the C library's own
// stream does, rather than a system call per progress line; whatever it holds goes out before
// anything is written to standard error, so the two keep their order, and at every way out.

namespace {

constexpr size_t HELD_OUTPUT_SIZE = 4096;
char g_held_output[HELD_OUTPUT_SIZE];
size_t g_held_length = 0;
enum class OutputKind : unsigned char { UNKNOWN, TERMINAL, OTHER };
OutputKind g_output_kind = OutputKind::UNKNOWN;

void write_all(int descriptor, const char* text, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(descriptor, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;  // a console that cannot be written does not stop the print
        text += written;
        length -= static_cast<size_t>(written);
    }
}

bool output_is_held()
{
    if (g_output_kind == OutputKind::UNKNOWN)
        g_output_kind = isatty(STDOUT_FILENO) ? OutputKind::TERMINAL : OutputKind::OTHER;
    return g_output_kind == OutputKind::OTHER;
}

}  // namespace

void flush_standard_output()
{
    const size_t length = g_held_length;
    g_held_length = 0;
    write_all(STDOUT_FILENO, g_held_output, length);
}

void console_write(ConsoleStream stream, const char* text, size_t length)
{
    if (stream == ConsoleStream::ERROR) {
        flush_standard_output();
        write_all(STDERR_FILENO, text, length);
        return;
    }
    if (!output_is_held()) {
        write_all(STDOUT_FILENO, text, length);
        return;
    }
    if (length > HELD_OUTPUT_SIZE - g_held_length)
        flush_standard_output();
    if (length >= HELD_OUTPUT_SIZE) {
        write_all(STDOUT_FILENO, text, length);
        return;
    }
    memcpy(g_held_output + g_held_length, text, length);
    g_held_length += length;
}
