/*
 * Pins down the project's own small printf-style formatter by comparing its output with literal
 * strings. Short texts go through format_text into a fixed buffer, where they are cut to fit. The
 * last case uses format_to with a sink whose flush function empties the buffer, so the text can be
 * longer than the buffer.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "common/text_format.h"

namespace {

// Returns the formatted text as a string. The buffer holds 127 characters and a terminator, so a
// longer result would arrive cut.
template <typename... Arguments>
std::string formatted(const char* format, Arguments... arguments)
{
    char buffer[128];
    // Every format comes from a literal in the tests below, passed on through this helper.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    format_text(buffer, sizeof buffer, format, arguments...);
#pragma GCC diagnostic pop
    return buffer;
}

TEST(TextFormat, ConversionsTheProgramUses)
{
    // A width pads with spaces on the left, and a leading 0 in it pads with zeros. The sign counts
    // towards the width and comes before the zeros, so -5 in %04ld gives -005. A width is only a
    // minimum: 12345 in %2ld keeps all its digits.
    EXPECT_EQ(formatted("FileSize=%12ld(%08lXH)", 58L, 58UL), "FileSize=          58(0000003AH)");
    EXPECT_EQ(formatted("%12ld", -1L), "          -1");
    EXPECT_EQ(formatted("%12ld", static_cast<long>(INT32_MIN)), " -2147483648");
    EXPECT_EQ(formatted("%12ld", static_cast<long>(INT32_MAX)), "  2147483647");
    EXPECT_EQ(formatted("%08lX", 0xFFFFFFFEUL), "FFFFFFFE");
    EXPECT_EQ(formatted("%lX", 0xABCUL), "ABC");
    EXPECT_EQ(formatted("%ld,%d/1", 1280L, 1), "1280,1/1");
    EXPECT_EQ(formatted("%d", 32767), "32767");
    EXPECT_EQ(formatted("%d", -32768), "-32768");
    EXPECT_EQ(formatted("%04ld", -5L), "-005");
    EXPECT_EQ(formatted("%2ld", 12345L), "12345");
    EXPECT_EQ(formatted("[%s]", "a b"), "[a b]");
    EXPECT_EQ(formatted("%5s|", "ab"), "   ab|");
    EXPECT_EQ(formatted("100%%"), "100%");
}

TEST(TextFormat, UnknownConversionsAreCopiedAsTheyStand)
{
    // Covers an unknown letter and a percent sign that ends the format, where there is no further
    // character to look at.
    EXPECT_EQ(formatted("%q %"), "%q %");
}

TEST(TextFormat, CutsToTheBufferAndAlwaysTerminates)
{
    char buffer[6];
    // The result is the number of characters stored, 5 here, and not the 8 that snprintf would
    // report for the full text.
    EXPECT_EQ(format_text(buffer, sizeof buffer, "%s", "abcdefgh"), 5u);
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_EQ(format_text(buffer, sizeof buffer, "%12ld", 7L), 5u);
    // The full text is eleven spaces and a 7, so the cut leaves only spaces.
    EXPECT_STREQ(buffer, "     ");
}

TEST(TextFormat, SinkWithFlushTakesTextOfAnyLength)
{
    std::string out;
    char buffer[4];
    // The flush function must set length back to 0, or the sink would have no room to go on. With
    // 4 bytes of buffer and 320 characters of text it has to run many times.
    TextSink sink{buffer, sizeof buffer, 0,
                  [](TextSink& s) {
                      static_cast<std::string*>(s.context)->append(s.buffer, s.length);
                      s.length = 0;
                  },
                  &out};
    const std::string long_path(300, 'x');
    // format_to takes a va_list, which only a function with variable arguments can build.
    auto format_into = [&](const char* format, ...) {
        va_list arguments;
        va_start(arguments, format);
        format_to(sink, format, arguments);
        va_end(arguments);
    };
    format_into("File Open Error [%s]\r\n", long_path.c_str());
    // Text still in the buffer when formatting ends is not flushed for the caller, so it is added
    // here.
    out.append(sink.buffer, sink.length);
    EXPECT_EQ(out, "File Open Error [" + long_path + "]\r\n");
}

}  // namespace
