/*
 * Ties a text sink to a console stream. The sink keeps only the target's address, so the target
 * must outlive the final flush.
 */
#include "common/console_text.h"

namespace {

void write_out(TextSink& sink)
{
    const ConsoleTarget& target = *static_cast<const ConsoleTarget*>(sink.context);
    target.write(target.stream, sink.buffer, sink.length);
    sink.length = 0;
}

}  // namespace

TextSink console_text(ConsoleTarget& target, char* buffer, size_t capacity)
{
    return TextSink{buffer, capacity, 0, write_out, &target};
}

void end_console_text(TextSink& sink)
{
    if (sink.length != 0)
        write_out(sink);
}
