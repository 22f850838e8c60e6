#include <stdarg.h>

#include "common/console_print.h"
#include "common/text_format.h"

namespace {

void write_out(TextSink& sink)
{
    console_write(*static_cast<const ConsoleStream*>(sink.context), sink.buffer, sink.length);
    sink.length = 0;
}

}  // namespace

void console_print(ConsoleStream stream, const char* format, ...)
{
    // One console write per message when it fits, so that messages stay whole on the console.
    static char buffer[160];
    TextSink sink{buffer, sizeof buffer, 0, write_out, &stream};
    va_list arguments;
    va_start(arguments, format);
    format_to(sink, format, arguments);
    va_end(arguments);
    if (sink.length != 0)
        write_out(sink);
}
