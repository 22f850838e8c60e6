#pragma once

#include <stddef.h>

// The program's two console streams. They are text streams: a platform whose convention puts a CR
// before every LF does so here, on the way out.
enum class ConsoleStream : unsigned char { OUTPUT, ERROR };

// Writes length bytes to the stream as they are. Platform-specific.
void console_write(ConsoleStream stream, const char* text, size_t length);

// Formats as format_text does and writes the result, of any length, to the stream.
void console_print(ConsoleStream stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
