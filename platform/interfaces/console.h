#pragma once

#include <stddef.h>

// The program's two console streams. They are text streams: a platform whose convention puts a CR
// before every LF does so here, on the way out.
enum class ConsoleStream : unsigned char { OUTPUT, ERROR };

// Writes length bytes to the stream as they are.
void console_write(ConsoleStream stream, const char* text, size_t length);
