#pragma once

#include <stdarg.h>
#include <stddef.h>

// printf-style formatting for the program's messages and printer commands, with no C library
// behind it. Conversions: %s, %d (int, shown as 16-bit signed), %ld (long, shown as 32-bit
// signed), %lX (unsigned long, shown as 32-bit upper-case hexadecimal) and %%; a width after the
// % pads on the left with spaces, or with zeros when it begins with 0. Anything else is copied.

// Collects formatted text; when the buffer fills it is handed to flush, or, with no flush,
// the rest of the text is dropped. The buffer never holds a terminating zero.
struct TextSink {
    char* buffer;
    size_t capacity;
    size_t length;
    void (*flush)(TextSink& sink);
    void* context;
};

void format_to(TextSink& sink, const char* format, va_list arguments);

// Formats into buffer, always zero-terminated, cut to capacity - 1 characters; returns the
// length written.
size_t format_text(char* buffer, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
