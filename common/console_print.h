#pragma once

#include "platform/interfaces/console.h"

// Formats as format_text does and writes the result, of any length, to the stream.
void console_print(ConsoleStream stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
