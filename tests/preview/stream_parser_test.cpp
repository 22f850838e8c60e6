/*
 * Tests the parser of printer streams on whole, malformed, cut-off and randomly damaged streams. A
 * stream is a 26-byte set-up, then rows, each a command followed by its red, green and blue
 * samples, then a 4-byte closing sequence. Small helpers return these parts as byte vectors, which
 * the tests join with operator+. The parse of the whole stream is the reference: same_in_pieces
 * feeds the same bytes to the piecewise check and demands the same end, row count and problem. The
 * last test reads captures of several pages, with offsets counted from the start of the capture.
 */
#include "printer/host/stream_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "preview/preview_picture.h"

#include "tests/support/bitmap_builder.h"
#include "tests/support/printer_stream.h"

namespace {

using printer_stream::ParsedStream;
using printer_stream::StreamEnd;
using test_support::bytes_of;
using test_support::ExpectedStream;

// Offsets in the tests are sums that start from this length: the first row command is at 26, and
// the samples of a four-pixel row there begin at 26 + 16 = 42.
constexpr size_t SETUP_LENGTH = 26;
const std::string FOUR_PIXEL_COMMAND = "\x1c" "i4,1,,8/1,8/1,.";  // 16 bytes

// The left operand is taken by value and extended, so a vector named on either side of a + keeps
// its own bytes and can be used again.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> setup()
{
    return ExpectedStream().setup().bytes();
}

std::vector<uint8_t> closing()
{
    return ExpectedStream().closing().bytes();
}

std::vector<uint8_t> samples(size_t count)
{
    std::vector<uint8_t> bytes;
    // Values count up from 0x80 and wrap to 0 after 0xFF. The first 128 samples thus lie above
    // ASCII and cannot be taken for FS, LF or ESC, while a run of 3840 passes through every byte
    // value.
    for (size_t i = 0; i < count; ++i)
        bytes.push_back(static_cast<uint8_t>(0x80 + i));
    return bytes;
}

// A four-pixel row, its command and its 12 samples.
std::vector<uint8_t> four_pixel_row()
{
    return bytes_of(FOUR_PIXEL_COMMAND) + samples(12);
}

// The stream checked in pieces of piece_size bytes as read finds the same end and problem as
// the whole parse, and hands on exactly the stream's complete rows (with the set-up before
// them), and the closing once it is complete.
testing::AssertionResult same_in_pieces(const std::vector<uint8_t>& bytes, size_t piece_size)
{
    const ParsedStream whole = printer_stream::parse_stream(bytes);
    size_t read = 0;
    std::vector<uint8_t> taken;
    printer_stream::StreamPieces pieces;
    pieces.size = bytes.size();
    // Four bytes are the length of the closing sequence. A shorter stream gives all it has, which
    // keeps the subtraction below from wrapping.
    const size_t tail = std::min<size_t>(bytes.size(), 4);
    pieces.last_bytes = std::span<const uint8_t>(bytes).subspan(bytes.size() - tail);
    pieces.read = [&](std::span<uint8_t> buffer) {
        // A read gives at most piece_size bytes, however large the buffer is, and 0 once the
        // stream is used up.
        const size_t count = std::min({buffer.size(), piece_size, bytes.size() - read});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(read), count, buffer.begin());
        read += count;
        return count;
    };
    // What is handed on is joined together, so only its content and order are compared, not where
    // it was divided.
    pieces.take = [&](std::span<const uint8_t> checked) {
        taken.insert(taken.end(), checked.begin(), checked.end());
        return true;
    };
    const printer_stream::CheckedStream checked = printer_stream::check_stream_in_pieces(pieces);
    if (checked.end != whole.end || checked.rows != whole.rows.size() || checked.stopped || checked.read_failed)
        return testing::AssertionFailure() << "in pieces of " << piece_size << ": end " << static_cast<int>(checked.end)
                                           << " after " << checked.rows << " rows, the whole parse's "
                                           << static_cast<int>(whole.end) << " after " << whole.rows.size();
    const printer_stream::StreamProblem& a = checked.problem;
    const printer_stream::StreamProblem& b = whole.problem;
    // The texts must agree as well as the offsets, so a problem that spans two pieces has to read
    // just like one seen in the whole stream.
    if (a.offset != b.offset || a.place != b.place || a.expected != b.expected || a.found != b.found ||
        a.note != b.note || a.missing_bytes != b.missing_bytes)
        return testing::AssertionFailure() << "in pieces of " << piece_size << ": " << a.offset << " " << a.place
                                           << " / " << a.note << ", the whole parse's " << b.offset << " " << b.place
                                           << " / " << b.note;
    // Without a complete stream, the good part ends with the last complete row: for the set-up and
    // one four-pixel row that is 42 + 3 * 4 = 54. With no complete row it stays 0, so a set-up
    // alone must not be handed on.
    size_t good = 0;
    if (whole.end == StreamEnd::COMPLETE)
        good = bytes.size();
    else if (!whole.rows.empty())
        good = whole.rows.back().samples_offset + 3 * static_cast<size_t>(whole.rows.back().width);
    if (taken != std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(good)))
        return testing::AssertionFailure() << "in pieces of " << piece_size << ": " << taken.size()
                                           << " bytes handed on, not the " << good << " found good";
    return testing::AssertionSuccess();
}

TEST(PreviewParser, FindsEveryRowOfAJobWhateverItsSamplesHold)
{
    // Samples equal to FS, LF and the closing sequence's bytes are only samples.
    const test_support::Picture picture{3, {{{0x1C, 0x0A, 0x1B}, {0x5C, 0x2D, 0x69}, {0, 0, 0}},
                                            {{0x0A, 0x1B, 0x5C}, {0x2D, 0x1C, 0x69}, {255, 255, 255}}}};
    ExpectedStream stream;
    stream.setup().picture_rows(picture, 8).row({{1, 2, 3}}, 8, "narrow row").closing();

    const ParsedStream parsed = printer_stream::parse_stream(stream.bytes());

    ASSERT_EQ(parsed.end, StreamEnd::COMPLETE) << parsed.problem.place << ": " << parsed.problem.expected;
    ASSERT_EQ(parsed.rows.size(), 3u);
    // The first row is a 16-byte command and 3 * 3 = 9 samples, which puts the second command at
    // 26 + 16 + 9 = 51. A parser that looked for FS inside the samples would find a row too early.
    const size_t second_row = SETUP_LENGTH + 16 + 9;
    EXPECT_EQ(parsed.rows[1].command_offset, second_row);
    EXPECT_EQ(parsed.rows[1].samples_offset, second_row + 16);
    EXPECT_EQ(parsed.rows[2].width, 1);
    // The first row received is the picture's bottom row, whose first pixel is (0x0A, 0x1B, 0x5C).
    EXPECT_EQ(printer_stream::sample_of(stream.bytes(), parsed.rows[0], printer_stream::Plane::RED, 0), 0x0A);
    // The index counts pixels from the left, although a plane travels from the row's last pixel to
    // its first: blue 2 of the bottom row is the 255 of its third pixel.
    EXPECT_EQ(printer_stream::sample_of(stream.bytes(), parsed.rows[0], printer_stream::Plane::BLUE, 2), 255);
    EXPECT_EQ(printer_stream::sample_of(stream.bytes(), parsed.rows[1], printer_stream::Plane::GREEN, 1), 0x2D);
}

TEST(PreviewParser, ChecksAStreamLongerThanItsWindowInPiecesAndStopsWhereAsked)
{
    // The command is 19 bytes, so each of these rows takes 19 + 3840 = 3859 bytes, and the whole
    // stream 26 + 200 * 3859 + 4 = 771830.
    const std::vector<uint8_t> widest = bytes_of("\x1c" "i1280,1,,1/1,1/1,.") + samples(3840);
    std::vector<uint8_t> bytes = setup();
    for (int row = 0; row < 200; ++row)
        bytes = bytes + widest;
    bytes = bytes + closing();
    // A piece of 1000 bytes holds only part of a row. One of 3858 is a byte short of a row, so
    // successive full pieces end at a different place in each row. With 200000 the buffer may be
    // what limits a read.
    for (const size_t piece_size : {size_t{1000}, size_t{3858}, size_t{200000}})
        EXPECT_TRUE(same_in_pieces(bytes, piece_size));

    // Stopped by its taker after three rows, or by a read that fails, it takes no more.
    for (const bool reading_fails : {false, true}) {
        size_t read = 0;
        size_t taken = 0;
        printer_stream::StreamPieces pieces;
        pieces.size = bytes.size();
        pieces.last_bytes = std::span<const uint8_t>(bytes).last(4);
        pieces.read = [&](std::span<uint8_t> buffer) {
            // A read of 0 bytes while the declared size promises more counts as a failure. It
            // happens at the first read after 20000 bytes have been given, long before the end at
            // 771830.
            const size_t count = reading_fails && read >= 20000 ? 0 : std::min(buffer.size(), bytes.size() - read);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(read), count, buffer.begin());
            read += count;
            return count;
        };
        pieces.take = [&](std::span<const uint8_t> checked) {
            taken += checked.size();
            // Returning false asks the check to stop. The limit is 26 + 3 * 3859 = 11603 bytes,
            // and the exact total expected below means that nothing of the fourth row may come
            // with the third.
            return reading_fails || taken < setup().size() + 3 * widest.size();
        };
        const printer_stream::CheckedStream checked = printer_stream::check_stream_in_pieces(pieces);
        EXPECT_EQ(checked.stopped, !reading_fails);
        EXPECT_EQ(checked.read_failed, reading_fails);
        // After a failed read, the amount handed on depends on how the bytes were buffered, so it
        // is only bounded by what was read; a stop by the taker has an exact total.
        if (reading_fails)
            EXPECT_TRUE(taken <= read && read < bytes.size()) << taken << " bytes taken of " << read << " read";
        else
            EXPECT_EQ(taken, setup().size() + 3 * widest.size());
    }
}

TEST(PreviewParser, TakesRowsOfDifferentWidthsAndSeparateMagnifications)
{
    // The magnifications 3 and 5 differ so that exchanging the two would show, and the row of 2
    // pixels after one of 1280 shows that no width carries over.
    const std::vector<uint8_t> bytes = setup() + bytes_of("\x1c" "i1280,1,,1/1,1/1,.") + samples(3840) +
                                       bytes_of("\x1c" "i2,1,,3/1,5/1,.") + samples(6) + closing();
    const ParsedStream parsed = printer_stream::parse_stream(bytes);
    ASSERT_EQ(parsed.end, StreamEnd::COMPLETE);
    ASSERT_EQ(parsed.rows.size(), 2u);
    EXPECT_EQ(parsed.rows[0].width, 1280);
    EXPECT_EQ(parsed.rows[1].width, 2);
    EXPECT_EQ(parsed.rows[1].horizontal, 3);
    EXPECT_EQ(parsed.rows[1].vertical, 5);
}

TEST(PreviewParser, TakesAJobWithoutRows)
{
    // The closing sequence may follow the set-up directly: these 30 bytes are a complete job, not
    // one cut off.
    const ParsedStream parsed = printer_stream::parse_stream(setup() + closing());
    EXPECT_EQ(parsed.end, StreamEnd::COMPLETE);
    EXPECT_TRUE(parsed.rows.empty());
}

// One broken stream and the problem it must give. The offset has to match exactly, the texts only
// in part, which leaves the wording around them free.
struct MalformedCase {
    const char* name;
    std::vector<uint8_t> bytes;
    // A number out of range is reported at its first digit: width 1281 gives 28, not the offset of
    // the digit that takes it past 1280. A wrong byte after a valid number is reported at its own
    // place, as the 'x' of "i4x" at 29.
    size_t offset;
    std::string expected;  // a part of what the problem says was expected
    std::string found;     // a part of what it says was found
    // An empty text is found in every string, so a case that gives no note leaves the note
    // unchecked.
    std::string note = {};
};

// Shown by its name alone in test names and failures.
void PrintTo(const MalformedCase& c, std::ostream* os)
{
    *os << c.name;
}

class PreviewParserMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(PreviewParserMalformed, NamesTheOffsetWhatWasExpectedAndWhatWasFound)
{
    const MalformedCase& c = GetParam();
    const ParsedStream parsed = printer_stream::parse_stream(c.bytes);
    ASSERT_EQ(parsed.end, StreamEnd::MALFORMED);
    // The offset is where reading cannot go on, which may lie after the damage. In
    // too_few_samples_before_next_row the row at 26 has 9 samples for 12, so its samples, from 42
    // up to 54, swallow the FS, 'i' and '4' at 51 to 53. The problem is the ',' at 54, and the
    // note names the command at 51.
    EXPECT_EQ(parsed.problem.offset, c.offset) << parsed.problem.place;
    EXPECT_NE(parsed.problem.expected.find(c.expected), std::string::npos) << parsed.problem.expected;
    EXPECT_NE(parsed.problem.found.find(c.found), std::string::npos) << parsed.problem.found;
    EXPECT_NE(parsed.problem.note.find(c.note), std::string::npos) << parsed.problem.note;
    // Single bytes split every command and sequence, sevens split them at shifting places, and
    // 4096 exceeds the longest case, 3892 bytes, so that one can arrive in a single read.
    for (const size_t piece_size : {size_t{1}, size_t{7}, size_t{4096}})
        EXPECT_TRUE(same_in_pieces(c.bytes, piece_size));
}

std::vector<uint8_t> with_byte(std::vector<uint8_t> bytes, size_t offset, uint8_t value)
{
    // A wrong offset in a case throws here instead of writing outside the vector.
    bytes.at(offset) = value;
    return bytes;
}

// Offsets: the set-up takes 0 to 25, so a first row command's FS is at 26, its width at 28.
INSTANTIATE_TEST_SUITE_P(
    Streams, PreviewParserMalformed,
    testing::Values(
        MalformedCase{"setup_byte_changed", with_byte(setup() + closing(), 14, 'H'), 14, "0x68 ('h')", "0x48 ('H')"},
        MalformedCase{"row_command_letter", setup() + bytes_of("\x1c" "j"), 27, "0x69 ('i')", "0x6A ('j')"},
        MalformedCase{"width_leading_zero", setup() + bytes_of("\x1c" "i04,1,,8/1,8/1,.") + samples(12) + closing(),
                      28, "the width", "0x30 ('0')"},
        MalformedCase{"width_zero", setup() + bytes_of("\x1c" "i0,1,,8/1,8/1,.") + closing(), 28, "from 1 to 1280",
                      "0x30 ('0')"},
        MalformedCase{"width_over_1280", setup() + bytes_of("\x1c" "i1281,1,,1/1,1/1,.") + samples(3843) + closing(),
                      28, "the width, a decimal number from 1 to 1280", "the number 1281"},
        MalformedCase{"width_missing", setup() + bytes_of("\x1c" "i,1,,8/1,8/1,.") + closing(), 28, "the width",
                      "0x2C (',')"},
        MalformedCase{"width_not_decimal", setup() + bytes_of("\x1c" "i4x,1,,8/1,8/1,.") + closing(), 29,
                      "0x2C (',') of ',1,,'", "0x78 ('x')"},
        MalformedCase{"second_parameter_not_1", setup() + bytes_of("\x1c" "i4,2,,8/1,8/1,.") + samples(12) + closing(),
                      30, "0x31 ('1') of ',1,,'", "0x32 ('2')"},
        MalformedCase{"horizontal_magnification_9", setup() + bytes_of("\x1c" "i4,1,,9/1,9/1,.") + samples(12) + closing(),
                      33, "the horizontal magnification, a decimal number from 1 to 8", "the number 9"},
        MalformedCase{"horizontal_magnification_0", setup() + bytes_of("\x1c" "i4,1,,0/1,0/1,.") + samples(12) + closing(),
                      33, "the horizontal magnification", "0x30 ('0')"},
        MalformedCase{"vertical_magnification_10",
                      setup() + bytes_of("\x1c" "i4,1,,8/1,10/1,.") + samples(12) + closing(), 37,
                      "the vertical magnification", "the number 10"},
        MalformedCase{"ratio_not_over_1", setup() + bytes_of("\x1c" "i4,1,,8/2,8/1,.") + samples(12) + closing(), 35,
                      "0x31 ('1') of '/1,' after the horizontal magnification", "0x32 ('2')"},
        MalformedCase{"command_without_final_period",
                      setup() + bytes_of("\x1c" "i4,1,,8/1,8/1,") + std::vector<uint8_t>(12, 0) + closing(), 41,
                      "0x2E ('.')", "0x00 (NUL)"},
        MalformedCase{"too_few_samples_before_closing", setup() + bytes_of(FOUR_PIXEL_COMMAND) + samples(9) + closing(),
                      26 + 16 + 9, "12 samples for 4 pixels", "the closing sequence after 9 samples"},
        // The short row's samples run 3 bytes into the next command, which then starts at ",1,,".
        MalformedCase{"too_few_samples_before_next_row",
                      setup() + bytes_of(FOUR_PIXEL_COMMAND) + samples(9) + four_pixel_row() + closing(),
                      26 + 16 + 12, "a row command FS 'i' or the closing sequence", "0x2C (',')",
                      "row 0's samples hold a row command at offset 51"},
        MalformedCase{"byte_between_rows", setup() + four_pixel_row() + bytes_of("A") + closing(), 26 + 28,
                      "a row command FS 'i' or the closing sequence", "0x41 ('A')"},
        MalformedCase{"closing_sequence_changed", setup() + bytes_of("\n\x1b/-"), 28, "0x5C ('\\')", "0x2F ('/')"},
        MalformedCase{"bytes_after_closing", setup() + closing() + bytes_of("\x1b" "cl"), 30,
                      "nothing after the closing sequence", "3 more bytes, the first 0x1B (ESC)"}),
    [](const testing::TestParamInfo<MalformedCase>& case_info) { return std::string(case_info.param.name); });

// One stream that ends too early. Unlike the texts of a malformed case, the place must match in
// full.
struct CutOffCase {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t complete_rows;
    std::string place;
    // The least that would complete the stream. After a lone FS that is 1 for 'i', 1 for the
    // width, 4 for ",1,,", 1 + 3 for "1/1,", 1 + 4 for "1/1,.", 3 samples for one pixel and 4 for
    // the closing, 22 in all. Once "i12" has been read, the width counts as 12 and 36 samples are
    // due.
    uint64_t missing_bytes;
};

// Shown by its name alone in test names and failures.
void PrintTo(const CutOffCase& c, std::ostream* os)
{
    *os << c.name;
}

class PreviewParserCutOff : public testing::TestWithParam<CutOffCase> {};

TEST_P(PreviewParserCutOff, KeepsTheCompleteRowsAndCountsTheFewestBytesMissing)
{
    const CutOffCase& c = GetParam();
    const ParsedStream parsed = printer_stream::parse_stream(c.bytes);
    ASSERT_EQ(parsed.end, StreamEnd::CUT_OFF) << parsed.problem.place << ": " << parsed.problem.found;
    EXPECT_EQ(parsed.rows.size(), c.complete_rows);
    // Every byte present was acceptable, so the problem lies at the end of the stream, where the
    // next byte is missing.
    EXPECT_EQ(parsed.problem.offset, c.bytes.size());
    EXPECT_EQ(parsed.problem.place, c.place);
    EXPECT_EQ(parsed.problem.missing_bytes, c.missing_bytes);
    for (const size_t piece_size : {size_t{1}, size_t{7}, size_t{4096}})
        EXPECT_TRUE(same_in_pieces(c.bytes, piece_size));
}

// The count must not exceed the size, as the iterators are not checked against it.
std::vector<uint8_t> first(const std::vector<uint8_t>& bytes, size_t count)
{
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count)};
}

// Each count is what would make the shortest complete stream: the rest of the piece, the rest
// of its row with one-digit numbers and one pixel where nothing says more, and the closing.
INSTANTIATE_TEST_SUITE_P(
    Streams, PreviewParserCutOff,
    testing::Values(
        CutOffCase{"empty", {}, 0, "the set-up sequence", 26 + 4},
        CutOffCase{"in_the_setup", first(setup(), 10), 0, "the set-up sequence", 16 + 4},
        CutOffCase{"after_the_setup", setup(), 0, "after the set-up sequence", 4},
        CutOffCase{"after_a_complete_row", setup() + four_pixel_row(), 1, "after row 0", 4},
        CutOffCase{"after_a_row_command_fs", setup() + bytes_of("\x1c"), 0, "row 0's command",
                   1 + 1 + 4 + 1 + 3 + 1 + 4 + 3 + 4},
        CutOffCase{"in_the_width", setup() + four_pixel_row() + bytes_of("\x1c" "i12"), 1, "row 1's command",
                   4 + 1 + 3 + 1 + 4 + 36 + 4},
        CutOffCase{"after_the_width", setup() + bytes_of("\x1c" "i12,1"), 0, "row 0's command",
                   2 + 1 + 3 + 1 + 4 + 36 + 4},
        CutOffCase{"in_the_magnification_ratio", setup() + bytes_of("\x1c" "i4,1,,8/1,8/"), 0, "row 0's command",
                   3 + 12 + 4},
        CutOffCase{"in_the_red_samples", setup() + bytes_of(FOUR_PIXEL_COMMAND), 0, "row 0's red samples", 12 + 4},
        CutOffCase{"in_the_green_samples", setup() + four_pixel_row() + bytes_of(FOUR_PIXEL_COMMAND) + samples(5), 1,
                   "row 1's green samples", 7 + 4},
        CutOffCase{"in_the_closing_sequence", setup() + four_pixel_row() + bytes_of("\n\x1b"), 1,
                   "the closing sequence", 2}),
    [](const testing::TestParamInfo<CutOffCase>& case_info) { return std::string(case_info.param.name); });

TEST(PreviewParser, StaysInsideAnyDamagedStream)
{
    ExpectedStream job;
    job.setup().picture_rows(test_support::random_picture(7, 4, 2), 8).row({{1, 2, 3}, {4, 5, 6}}, 3, "short");
    job.closing();
    // The fixed seed draws the same numbers in every run, so the attempt number in a failure leads
    // back to the same damaged stream.
    std::mt19937 random(1);
    for (int attempt = 0; attempt < 3000; ++attempt) {
        std::vector<uint8_t> bytes = job.bytes();
        // Overwrite, drop or insert a few bytes, often with the language's own, and cut the end.
        static constexpr uint8_t TELLING[] = {0x1C, 'i', '0', '1', '8', '9', ',', '/', '.', 0x0A, 0x1B, '\\', '-'};
        const int damages = 1 + static_cast<int>(random() % 4);
        // An earlier cut at offset 0 can leave no bytes, and random() % 0 would be undefined.
        for (int i = 0; i < damages && !bytes.empty(); ++i) {
            const size_t at = random() % bytes.size();
            // Half the values come from TELLING, because arbitrary bytes would seldom form
            // something close to a command and would mostly fail at the first check.
            const auto value = static_cast<uint8_t>(random() % 2 == 0 ? TELLING[random() % sizeof TELLING] : random());
            switch (random() % 4) {
            case 0: bytes[at] = value; break;
            case 1: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
            case 2: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), value); break;
            // Since at is below the size, this removes at least one byte; at 0 it removes them
            // all.
            default: bytes.resize(at); break;
            }
        }
        const ParsedStream parsed = printer_stream::parse_stream(bytes);
        // An offset equal to the size is allowed: it is where a stream that was cut off has its
        // problem.
        ASSERT_LE(parsed.problem.offset, bytes.size());
        // Piece sizes run from 1 to 64 bytes, so piece boundaries fall in different places from
        // one attempt to the next.
        ASSERT_TRUE(same_in_pieces(bytes, 1 + random() % 64)) << "attempt " << attempt;
        // Rows found before the damage are kept even when the parse fails, so their numbers must
        // be in range whatever the end was.
        for (const printer_stream::StreamRow& row : parsed.rows) {
            ASSERT_TRUE(row.width >= 1 && row.width <= 1280 && row.horizontal >= 1 && row.horizontal <= 8 &&
                        row.vertical >= 1 && row.vertical <= 8);
            // Drawing reads samples by these offsets, so a row that reached past the last byte
            // would make it read outside the vector.
            ASSERT_LE(row.samples_offset + 3 * static_cast<size_t>(row.width), bytes.size());
        }
        // The lines drawn are compared with nothing; the drawing is run to show that any rows the
        // parser accepts can be drawn to the last line.
        const preview::PreviewPicture picture(bytes, parsed.rows, preview::Orientation::AS_PICTURED);
        std::vector<uint8_t> line(picture.width() * 3);
        for (uint64_t y = 0; y < picture.height(); ++y)
            picture.draw_line(y, line);
    }
}

}  // namespace

namespace {

// A capture of pages one after another: each page's rows and problem where they lie in the
// capture, a page's set-up the only thing that may follow a closing sequence.
TEST(StreamPages, ReadsPageAfterPageWithOffsetsInTheCapture)
{
    // This page is 26 + 28 + 4 = 58 bytes, and the one with two rows is 86.
    const std::vector<uint8_t> page = setup() + four_pixel_row() + closing();
    const std::vector<uint8_t> two_rows = setup() + four_pixel_row() + four_pixel_row() + closing();

    const auto pages = printer_stream::parse_pages(page + two_rows + page);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[1].offset, page.size());
    EXPECT_EQ(pages[1].end, page.size() + two_rows.size());
    ASSERT_EQ(pages[1].stream.rows.size(), 2u);
    // In numbers, the second page spans 58 to 144, and its second row command is at 58 + 26 + 28 =
    // 112, counted from the start of the capture and not of the page.
    EXPECT_EQ(pages[1].stream.rows[1].command_offset, page.size() + SETUP_LENGTH + four_pixel_row().size());
    EXPECT_EQ(pages[2].stream.end, StreamEnd::COMPLETE);

    // A damaged second page: its problem at its offset in the capture, the first page whole.
    std::vector<uint8_t> damaged = page + page;
    // Only the second byte of the set-up changes. Its first byte still begins a page, so the
    // problem belongs to page two, unlike the 'x' below, which stands where a page would begin.
    damaged.at(page.size() + 1) = 'x';
    const auto damaged_pages = printer_stream::parse_pages(damaged);
    ASSERT_EQ(damaged_pages.size(), 2u);
    EXPECT_EQ(damaged_pages[0].stream.end, StreamEnd::COMPLETE);
    EXPECT_EQ(damaged_pages[1].stream.end, StreamEnd::MALFORMED);
    EXPECT_EQ(damaged_pages[1].stream.problem.offset, page.size() + 1);
    EXPECT_EQ(damaged_pages[1].stream.problem.place, "the set-up sequence");

    // What cannot begin a page stays the lone page's problem.
    const auto trailing = printer_stream::parse_pages(page + bytes_of("x"));
    ASSERT_EQ(trailing.size(), 1u);
    EXPECT_EQ(trailing[0].stream.end, StreamEnd::MALFORMED);
    EXPECT_EQ(trailing[0].stream.problem.expected, "nothing after the closing sequence");
    EXPECT_EQ(trailing[0].stream.problem.offset, page.size());

    // Nothing at all is one page, cut off at its start, as a lone stream is.
    const auto nothing = printer_stream::parse_pages({});
    // Even for empty input the list has an entry, which carries the reason.
    ASSERT_EQ(nothing.size(), 1u);
    EXPECT_EQ(nothing[0].stream.end, StreamEnd::CUT_OFF);
}

}  // namespace
