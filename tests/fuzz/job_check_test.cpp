// The fuzzer's stream check must notice every way a stream can lose its shape, or the fuzzer
// would pass streams it should reject: even when the expected stream holds the same broken
// bytes, the preview's parser or the magnification rule must refuse them.
#include <gtest/gtest.h>

#include "tests/fuzz/job_check.h"
#include "tests/support/printer_stream.h"

namespace {

using test_support::bytes_of;
using test_support::ExpectedStream;
using test_support::Pixel;

// Joins the pieces in the order given, with nothing between them, so offsets in the result are
// sums of piece lengths.
std::vector<uint8_t> concatenated(std::initializer_list<std::vector<uint8_t>> pieces)
{
    std::vector<uint8_t> bytes;
    for (const auto& piece : pieces)
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    return bytes;
}

// Expecting exactly the bytes under test means the comparison cannot fail, so a breach can come
// only from the parser or the magnification rule.
ExpectedStream expecting(const std::vector<uint8_t>& bytes)
{
    return ExpectedStream().raw(bytes, "the job's stream");
}

const std::vector<uint8_t> SETUP = ExpectedStream().setup().bytes();
const std::vector<uint8_t> CLOSING = ExpectedStream().closing().bytes();
// Two pixels make six sample bytes, and 8 is the magnification this width calls for, so the row
// passes until a test damages it.
const std::vector<uint8_t> TWO_PIXEL_ROW = ExpectedStream().row({Pixel{1, 2, 3}, Pixel{4, 5, 6}}, 8, "row").bytes();

TEST(StreamCheck, AcceptsWholeJobsWithAndWithoutRows)
{
    const std::vector<uint8_t> no_rows = concatenated({SETUP, CLOSING});
    EXPECT_EQ(stream_breach(expecting(no_rows), no_rows), "");
    const std::vector<uint8_t> two_rows = concatenated({SETUP, TWO_PIXEL_ROW, TWO_PIXEL_ROW, CLOSING});
    EXPECT_EQ(stream_breach(expecting(two_rows), two_rows), "");
}

TEST(StreamCheck, RejectsAWellFormedStreamThatIsNotTheExpectedOne)
{
    const std::vector<uint8_t> expected = concatenated({SETUP, TWO_PIXEL_ROW, CLOSING});
    std::vector<uint8_t> other_sample = expected;
    // Flipping one bit of the row's last sample changes no command and no length, so the parser
    // still accepts the stream and only the comparison can notice.
    other_sample[SETUP.size() + TWO_PIXEL_ROW.size() - 1] ^= 0x40;
    const std::string breach = stream_breach(expecting(expected), other_sample);
    // The message must carry the changed byte's offset, counted from 0, which is why the two
    // lengths are added and 1 taken off.
    EXPECT_NE(breach.find("offset " + std::to_string(SETUP.size() + TWO_PIXEL_ROW.size() - 1)), std::string::npos)
        << breach;
    EXPECT_NE(stream_breach(expecting(expected), concatenated({SETUP, CLOSING})), "");
}

TEST(StreamCheck, RejectsEveryBrokenShape)
{
    // The command still announces two pixels: with five sample bytes the closing's first byte
    // falls where the sixth sample belongs, and with seven a stray 0 stands where the closing
    // should start.
    std::vector<uint8_t> short_row = TWO_PIXEL_ROW;
    short_row.pop_back();
    std::vector<uint8_t> long_row = TWO_PIXEL_ROW;
    long_row.push_back(0);
    const struct {
        const char* name;
        std::vector<uint8_t> stream;
    } broken[] = {
        {"empty", {}},
        {"set-up only", SETUP},
        {"closing missing", concatenated({SETUP, TWO_PIXEL_ROW})},
        {"set-up missing", concatenated({TWO_PIXEL_ROW, CLOSING})},
        {"set-up cut", concatenated({std::vector<uint8_t>(SETUP.begin(), SETUP.end() - 1), CLOSING})},
        {"a sample short", concatenated({SETUP, short_row, CLOSING})},
        {"a sample too many", concatenated({SETUP, long_row, CLOSING})},
        {"bytes after closing", concatenated({SETUP, CLOSING, {0}})},
        {"closing twice", concatenated({SETUP, CLOSING, CLOSING})},
        {"width 0", concatenated({SETUP, bytes_of("\x1c" "i0,1,,8/1,8/1,."), CLOSING})},
        {"width 1281", concatenated({SETUP, bytes_of("\x1c" "i1281,1,,1/1,1/1,."), CLOSING})},
        {"scale unfit for width", concatenated({SETUP, bytes_of("\x1c" "i1,1,,7/1,7/1,."), {1, 2, 3}, CLOSING})},
        {"scales differ", concatenated({SETUP, bytes_of("\x1c" "i1,1,,8/1,7/1,."), {1, 2, 3}, CLOSING})},
        {"leading zero", concatenated({SETUP, bytes_of("\x1c" "i01,1,,8/1,8/1,."), {1, 2, 3}, CLOSING})},
    };
    // Each stream is checked against itself, and the name in the message tells which shape slipped
    // through.
    for (const auto& stream : broken)
        EXPECT_NE(stream_breach(expecting(stream.stream), stream.stream), "") << stream.name;
}

}  // namespace
