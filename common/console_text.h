#pragma once

#include <stddef.h>

#include "common/text_format.h"
#include "platform/interfaces/console.h"

// Console text on its way out: a stream and the function that writes to it.
struct ConsoleTarget {
    void (*write)(ConsoleStream stream, const char* text, size_t length);
    ConsoleStream stream;
};

// A text sink that writes to target each time buffer fills; end_console_text writes the rest.
// A message that fits the buffer goes in one write, so messages stay whole on the console.
TextSink console_text(ConsoleTarget& target, char* buffer, size_t capacity);
void end_console_text(TextSink& sink);
