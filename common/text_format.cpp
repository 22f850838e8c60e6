/*
 * Expands a format string character by character into a sink, with no C library call. Numbers are
 * rendered into a small local array, then padded like strings and passed to one character writer,
 * which alone decides whether a full buffer is flushed or the text dropped. Formatting into a
 * fixed buffer takes the same path with a sink that has no flush.
 */
#include "common/text_format.h"

#include <stdint.h>

namespace {

void put_char(TextSink& sink, char c)
{
    if (sink.length == sink.capacity) {
        if (sink.flush == nullptr)
            return;
        sink.flush(sink);
        // A flush that frees no room loses this character; writing it would run past the buffer.
        if (sink.length == sink.capacity)
            return;
    }
    sink.buffer[sink.length++] = c;
}

struct FieldWidth {
    int minimum;
    bool zero_padded;
};

void put_padded(TextSink& sink, const char* text, int length, FieldWidth width)
{
    // Zero padding goes after a sign, so -5 in %04ld reads -005.
    int start = 0;
    if (width.zero_padded && length > 0 && text[0] == '-') {
        put_char(sink, '-');
        start = 1;
        // For -5 in %04ld, width 4 becomes 3 and length 2 becomes 1, so two zeros follow the sign.
        width.minimum -= 1;
        length -= 1;
    }
    for (int i = length; i < width.minimum; ++i)
        put_char(sink, width.zero_padded ? '0' : ' ');
    for (int i = 0; i < length; ++i)
        put_char(sink, text[start + i]);
}

// Renders value in base 10 or 16 into digits (at least 12 bytes), most significant first.
int render_unsigned(uint32_t value, uint32_t base, char* digits)
{
    char reversed[12];
    int count = 0;
    // The body runs once even for zero, which gives the digit 0 rather than no text.
    do {
        const uint32_t digit = value % base;
        reversed[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + (digit - 10));
        value /= base;
    } while (value != 0);
    for (int i = 0; i < count; ++i)
        digits[i] = reversed[count - 1 - i];
    return count;
}

int render_signed(int32_t value, char* digits)
{
    if (value >= 0)
        return render_unsigned(static_cast<uint32_t>(value), 10, digits);
    digits[0] = '-';
    // Negating in unsigned arithmetic keeps INT32_MIN exact.
    return 1 + render_unsigned(0u - static_cast<uint32_t>(value), 10, digits + 1);
}

int text_length(const char* text)
{
    int length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

}  // namespace

void format_to(TextSink& sink, const char* format, va_list arguments)
{
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            put_char(sink, *p);
            continue;
        }
        const char* const conversion_start = p++;
        FieldWidth width{0, false};
        if (*p == '0') {
            width.zero_padded = true;
            ++p;
        }
        while (*p >= '0' && *p <= '9')
            width.minimum = width.minimum * 10 + (*p++ - '0');
        const bool is_long = *p == 'l';
        if (is_long)
            ++p;

        char digits[12];
        if (*p == 's' && !is_long) {
            const char* text = va_arg(arguments, const char*);
            if (text == nullptr)
                text = "(null)";
            // Strings pad with spaces even after a 0 flag, so a leading '-' in text is never
            // treated as a sign.
            put_padded(sink, text, text_length(text), FieldWidth{width.minimum, false});
        } else if (*p == 'd') {
            // Without the l the value is cut to 16 bits: 40000 prints as -25536.
            const int32_t value = is_long ? static_cast<int32_t>(va_arg(arguments, long))
                                          : static_cast<int16_t>(va_arg(arguments, int));
            put_padded(sink, digits, render_signed(value, digits), width);
        } else if (*p == 'X' && is_long) {
            const auto value = static_cast<uint32_t>(va_arg(arguments, unsigned long));
            put_padded(sink, digits, render_unsigned(value, 16, digits), width);
        } else if (*p == '%' && p == conversion_start + 1) {
            // Only a bare %% gets here; %5% is copied unchanged below.
            put_char(sink, '%');
        } else {
            // Not a conversion this formatter knows: copy it as it stands.
            for (const char* q = conversion_start; q <= p && *q != '\0'; ++q)
                put_char(sink, *q);
            // The format ended inside a conversion; going on would step p past the terminator.
            if (*p == '\0')
                return;
        }
    }
}

size_t format_text(char* buffer, size_t capacity, const char* format, ...)
{
    if (capacity == 0)
        return 0;
    // One byte is kept back for the terminator, so a capacity of 1 gives an empty string.
    TextSink sink{buffer, capacity - 1, 0, nullptr, nullptr};
    va_list arguments;
    va_start(arguments, format);
    format_to(sink, format, arguments);
    va_end(arguments);
    buffer[sink.length] = '\0';
    return sink.length;
}
