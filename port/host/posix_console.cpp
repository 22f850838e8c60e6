#include <errno.h>
#include <unistd.h>

#include "port/platform/console.h"

// Linux text streams are byte streams: the messages' own CR LF go out as they are.
void console_write(ConsoleStream stream, const char* text, size_t length)
{
    const int descriptor = stream == ConsoleStream::ERROR ? STDERR_FILENO : STDOUT_FILENO;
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
