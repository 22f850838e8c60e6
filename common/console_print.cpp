/*
 * Formats a message through a static 160-byte buffer shared by all calls, so one call must finish
 * before another starts.
 */
#include <stdarg.h>

#include "common/console_print.h"
#include "common/console_text.h"

void console_print(ConsoleStream stream, const char* format, ...)
{
    static char buffer[160];
    ConsoleTarget target{console_write, stream};
    TextSink sink = console_text(target, buffer, sizeof buffer);
    va_list arguments;
    va_start(arguments, format);
    format_to(sink, format, arguments);
    va_end(arguments);
    end_console_text(sink);
}
