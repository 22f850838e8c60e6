/*
 * Checks a printer command stream byte by byte and records where each row's command and samples
 * lie, or the first problem met. Parser moves one offset, at_, through the set-up sequence, then
 * rows of command and samples, then the closing sequence, after which nothing may follow. Each
 * reading step returns a Step; a step that is not DONE has already written the end and the problem
 * into result_, so its callers only have to stop. Rows completed before a problem stay in the
 * result.
 */
#include "preview/stream_parser.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "printer/color_planes.h"
#include "printer/printer_commands.h"

namespace preview {

namespace {

// The row command is FS i <width>,1,,<across>/1,<down>/1,. with the magnifications written as
// ratios over 1; the print job writes the same magnification twice. Its texts are the ones
// between the conversions of the format the job writes it with.
constexpr std::string_view literal_text(std::string_view format, int index)
{
    // Passes index conversions, each running from '%' to its 'd', then takes the text up to the
    // next '%' or the end. For "a%ldb%dc", index 0 gives "a", index 1 gives "b" and index 2 gives
    // "c".
    size_t start = 0;
    for (int passed = 0; passed < index && start < format.size(); ++start) {
        if (format[start] == '%') {
            while (start < format.size() && format[start] != 'd')
                ++start;  // to the conversion's letter; the loop steps past it
            ++passed;
        }
    }
    size_t end = start;
    while (end < format.size() && format[end] != '%')
        ++end;
    return std::string_view(format.data() + start, end - start);
}
constexpr std::string_view ROW_START = literal_text(ROW_COMMAND_FORMAT, 0);
constexpr std::string_view AFTER_WIDTH = literal_text(ROW_COMMAND_FORMAT, 1);
constexpr std::string_view AFTER_HORIZONTAL = literal_text(ROW_COMMAND_FORMAT, 2);
constexpr std::string_view AFTER_VERTICAL = literal_text(ROW_COMMAND_FORMAT, 3);
constexpr int PLANE_COUNT = ROW_PLANE_COUNT;
// In the order the planes follow one another in a row's samples, so the number of full planes
// received is the index of the one that was cut off.
constexpr const char* PLANE_SAMPLES[PLANE_COUNT] = {"red samples", "green samples", "blue samples"};

constexpr uint8_t FS = 0x1C;
constexpr uint8_t LF = 0x0A;

constexpr std::string_view CLOSING = CLOSING_SEQUENCE;

// The fewest bytes of each piece of a row command, in order, for counting what a cut-off
// stream lacks: a number needs at least one digit.
enum RowPiece { START, WIDTH, WIDTH_END, HORIZONTAL, HORIZONTAL_END, VERTICAL, VERTICAL_END, SAMPLES };
// Indexed by RowPiece. SAMPLES has no entry because its size depends on the width; shortest_from
// adds it.
constexpr uint64_t SHORTEST_PIECE[] = {ROW_START.size(), 1, AFTER_WIDTH.size(), 1,
                                       AFTER_HORIZONTAL.size(), 1, AFTER_VERTICAL.size()};

std::string describe_byte(uint8_t value)
{
    // The longest form, such as 0x1B (ESC), takes 10 characters and a terminating zero.
    char text[24];
    const char* name = nullptr;
    switch (value) {
    case 0x00: name = "NUL"; break;
    case 0x0A: name = "LF"; break;
    case 0x0D: name = "CR"; break;
    case 0x1B: name = "ESC"; break;
    case 0x1C: name = "FS"; break;
    default: break;
    }
    if (name != nullptr)
        std::snprintf(text, sizeof text, "0x%02X (%s)", value, name);
    else if (value >= 0x20 && value < 0x7F)
        std::snprintf(text, sizeof text, "0x%02X ('%c')", value, value);
    else
        std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// A piece of the stream, put into words only when a problem is found in it.
struct Place {
    // Marks a place outside the rows, whose text is the piece alone. With row 3, the piece
    // "command" reads "row 3's command".
    static constexpr size_t NO_ROW = SIZE_MAX;
    const char* piece;
    size_t row = NO_ROW;

    std::string text() const { return row == NO_ROW ? piece : "row " + std::to_string(row) + "'s " + piece; }
};

bool is_digit(uint8_t value)
{
    return value >= '0' && value <= '9';
}

// Serves for one run, which moves result_ out, or for one probe with row_command_at. It holds only
// a view, so the bytes must outlive it.
class Parser {
public:
    explicit Parser(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    ParsedStream run();

    // Whether a whole row command, without its samples, starts at offset.
    bool row_command_at(size_t offset)
    {
        // Moves at_ and, on failure, overwrites result_, so the probe needs a Parser of its own.
        // Index 0 only feeds the wording of a problem that is dropped.
        at_ = offset;
        StreamRow row;
        return read_row_command(0, row) == Step::DONE;
    }

private:
    // CUT_OFF means the bytes ran out too early; MALFORMED means that bytes which are there do not
    // fit.
    enum class Step { DONE, CUT_OFF, MALFORMED };

    size_t left() const { return bytes_.size() - at_; }

    bool ends_with_closing() const
    {
        // The size test comes first, so that the view never starts before the first byte.
        return bytes_.size() >= CLOSING.size() &&
               std::string_view(reinterpret_cast<const char*>(bytes_.data()) + bytes_.size() - CLOSING.size(),
                                CLOSING.size()) == CLOSING;
    }

    Step malformed(size_t offset, std::string place, std::string expected, std::string found)
    {
        result_.end = StreamEnd::MALFORMED;
        result_.problem = StreamProblem{offset, std::move(place), std::move(expected), std::move(found), {}, 0};
        return Step::MALFORMED;
    }

    // missing: the fewest bytes that would finish the stream from its end.
    Step cut_off(std::string place, std::string expected, uint64_t missing)
    {
        result_.end = StreamEnd::CUT_OFF;
        result_.problem = StreamProblem{bytes_.size(), std::move(place), std::move(expected), {}, {}, missing};
        return Step::CUT_OFF;
    }

    // Moves at_ past text, or leaves it on the first byte that differs. missing_after is the
    // fewest bytes the stream needs once text is whole: a text of 4 bytes cut off after 1, with
    // missing_after 10, reports 3 + 10 = 13 missing.
    Step match(std::string_view text, const char* name, const Place& place, uint64_t missing_after)
    {
        for (size_t i = 0; i < text.size(); ++i, ++at_) {
            const auto wanted = static_cast<uint8_t>(text[i]);
            if (at_ == bytes_.size())
                return cut_off(place.text(), describe_byte(wanted) + " of " + name, text.size() - i + missing_after);
            if (bytes_[at_] != wanted)
                return malformed(at_, place.text(), describe_byte(wanted) + " of " + name, describe_byte(bytes_[at_]));
        }
        return Step::DONE;
    }

    // A decimal number from 1 to highest, without leading zeros.
    Step read_number(const char* name, int32_t highest, const Place& place, uint64_t missing_after, int32_t& value)
    {
        const auto expected = [&] {
            return std::string(name) + ", a decimal number from 1 to " + std::to_string(highest) +
                   " without leading zeros";
        };
        const size_t start = at_;
        if (at_ == bytes_.size())
            return cut_off(place.text(), expected(), 1 + missing_after);
        if (!is_digit(bytes_[at_]) || bytes_[at_] == '0')
            return malformed(at_, place.text(), expected(), describe_byte(bytes_[at_]));
        // From here value is above 0 even if the number is cut off, because its first digit is not
        // '0'. read_row_command relies on this for the width.
        value = 0;
        while (at_ < bytes_.size() && is_digit(bytes_[at_])) {
            value = value * 10 + (bytes_[at_] - '0');
            ++at_;
            // Tested after each digit, so value is at most highest before the next multiplication
            // and cannot overflow. The number reported ends at the digit that went over: with
            // highest 1280, 99999 is reported as 9999.
            if (value > highest) {
                const std::string digits(bytes_.begin() + static_cast<std::ptrdiff_t>(start),
                                         bytes_.begin() + static_cast<std::ptrdiff_t>(at_));
                return malformed(start, place.text(), expected(), "the number " + digits);
            }
        }
        // More digits might have followed, so a number that touches the end counts as cut off even
        // when it is in range. None is counted as missing, since the digits present may be all of
        // it.
        if (at_ == bytes_.size())
            return cut_off(place.text(), "the rest of " + std::string(name), missing_after);
        return Step::DONE;
    }

    // The fewest bytes from the start of piece to the end of a stream whose row has width
    // pixels (0: not yet known, at least 1).
    static uint64_t shortest_from(int piece, int32_t width)
    {
        // From VERTICAL with width 100 this adds one digit, the text after it, 300 samples and the
        // closing sequence.
        uint64_t total = 0;
        for (int i = piece; i < SAMPLES; ++i)
            total += SHORTEST_PIECE[i];
        return total + PLANE_COUNT * static_cast<uint64_t>(width > 0 ? width : 1) + CLOSING.size();
    }

    Step read_row_command(size_t index, StreamRow& row);
    Step read_samples(size_t index, const StreamRow& row);
    Step read_closing();
    Step unexpected_between_pieces();

    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
    ParsedStream result_;
};

Parser::Step Parser::read_row_command(size_t index, StreamRow& row)
{
    const Place place{"command", index};
    row.command_offset = at_;
    Step step = match(ROW_START, "the row command's start FS 'i'", place, shortest_from(WIDTH, 0));
    if (step == Step::DONE)
        step = read_number("the width", PLANE_CAPACITY, place, shortest_from(WIDTH_END, 0), row.width);
    // Here the stream ended right after some digits of the width, and the count was made for a row
    // of one pixel. It is made again from the digits read: 12 asks for 36 samples, not 3.
    if (step == Step::CUT_OFF && row.width > 0)
        result_.problem.missing_bytes = shortest_from(WIDTH_END, row.width);
    // Each later piece is read only while the step is DONE, so the first problem is the one kept.
    if (step == Step::DONE)
        step = match(AFTER_WIDTH, "',1,,' after the width", place, shortest_from(HORIZONTAL, row.width));
    if (step == Step::DONE)
        step = read_number("the horizontal magnification", LARGEST_SCALE, place,
                           shortest_from(HORIZONTAL_END, row.width), row.horizontal);
    if (step == Step::DONE)
        step = match(AFTER_HORIZONTAL, "'/1,' after the horizontal magnification", place,
                     shortest_from(VERTICAL, row.width));
    if (step == Step::DONE)
        step = read_number("the vertical magnification", LARGEST_SCALE, place,
                           shortest_from(VERTICAL_END, row.width), row.vertical);
    if (step == Step::DONE)
        step = match(AFTER_VERTICAL, "'/1,.' after the vertical magnification", place,
                     shortest_from(SAMPLES, row.width));
    // Set on failure too, but it marks the start of the samples only when DONE is returned.
    row.samples_offset = at_;
    return step;
}

Parser::Step Parser::read_samples(size_t index, const StreamRow& row)
{
    const uint64_t needed = PLANE_COUNT * static_cast<uint64_t>(row.width);
    const auto expected = [&] {
        return std::to_string(needed) + " samples for " + std::to_string(row.width) + " pixels";
    };
    // A stream that ends with its closing sequence was not cut off: a row whose samples would
    // reach into that closing sequence is short.
    if (ends_with_closing()) {
        const size_t closing_start = bytes_.size() - CLOSING.size();
        // The first test keeps the unsigned subtraction from wrapping. With width 100, 300 samples
        // are needed; a closing sequence 250 bytes on makes the row malformed, not cut off.
        if (closing_start >= at_ && closing_start - at_ < needed)
            return malformed(closing_start, Place{"samples", index}.text(), expected(),
                             "the closing sequence after " + std::to_string(closing_start - at_) + " samples");
    }
    if (left() >= needed) {
        at_ += static_cast<size_t>(needed);
        return Step::DONE;
    }
    const size_t received = left();
    // received is below needed here, so plane is a valid index, and read_number has ruled out a
    // width of 0. With width 100 and 250 samples received, 250 / 100 = 2 names the blue samples,
    // and 50 samples and the closing sequence are missing.
    const auto plane = static_cast<size_t>(received / static_cast<size_t>(row.width));
    return cut_off(Place{PLANE_SAMPLES[plane], index}.text(), expected(), needed - received + CLOSING.size());
}

Parser::Step Parser::read_closing()
{
    const Step step = match(CLOSING, "the closing sequence LF ESC '\\' '-'", Place{"the closing sequence"}, 0);
    if (step != Step::DONE || at_ == bytes_.size())
        return step;
    return malformed(at_, "the end of the stream", "nothing after the closing sequence",
                     std::to_string(left()) + " more bytes, the first " + describe_byte(bytes_[at_]));
}

// Between pieces only a row command or the closing sequence may come. When the piece before was
// a row, a row command inside its samples means the row was short.
Parser::Step Parser::unexpected_between_pieces()
{
    const std::string place =
        result_.rows.empty() ? "after the set-up sequence" : "after row " + std::to_string(result_.rows.size() - 1);
    const std::string expected = "a row command FS 'i' or the closing sequence LF ESC '\\' '-'";
    // A print cut off between two pieces lacks at least the closing sequence.
    if (at_ == bytes_.size())
        return cut_off(place, expected, CLOSING.size());
    // Recorded before the search below, which only adds a note: the offset and the outcome stay as
    // they are.
    const Step step = malformed(at_, place, expected, describe_byte(bytes_[at_]));
    if (result_.rows.empty())
        return step;

    const StreamRow& row = result_.rows.back();
    // If a row of width 100 brings only 270 samples, read_samples still steps over 300 bytes and
    // swallows the start of the next command, which this search finds at the 270th byte after
    // samples_offset.
    for (size_t offset = row.samples_offset; offset < at_; ++offset) {
        // A sample may itself have the value of FS, so the byte counts only when a whole row
        // command can be read from it.
        if (bytes_[offset] == FS && Parser(bytes_).row_command_at(offset)) {
            const std::string row_name = "row " + std::to_string(result_.rows.size() - 1);
            result_.problem.note = row_name + "'s samples hold a row command at offset " + std::to_string(offset) +
                                   ": " + row_name + " may have fewer samples than its width of " +
                                   std::to_string(row.width) + " asks for";
            break;
        }
    }
    return step;
}

ParsedStream Parser::run()
{
    static constexpr std::string_view SETUP_PIECES[] = {SETUP_RESET, SETUP_RASTER_FORMAT, SETUP_RATIO, SETUP_ORIGIN};
    // Becomes the size of the set-up pieces after the current one. The shortest stream has no
    // rows, so a cut-off here lacks the rest of the set-up and the closing sequence.
    size_t setup_left = 0;
    for (const std::string_view piece : SETUP_PIECES)
        setup_left += piece.size();
    for (const std::string_view piece : SETUP_PIECES) {
        setup_left -= piece.size();
        if (match(piece, "the set-up sequence", Place{"the set-up sequence"}, setup_left + CLOSING.size()) !=
            Step::DONE)
            return std::move(result_);
    }

    for (;;) {
        // The first byte decides what comes next: FS a row command, LF the closing sequence. The
        // size test must stay first, as it guards the read of that byte.
        if (at_ == bytes_.size() || (bytes_[at_] != FS && bytes_[at_] != LF)) {
            unexpected_between_pieces();
            // result_ is a member, so a plain return would copy its rows.
            return std::move(result_);
        }
        if (bytes_[at_] == LF) {
            if (read_closing() == Step::DONE)
                result_.end = StreamEnd::COMPLETE;
            return std::move(result_);
        }
        const size_t index = result_.rows.size();
        StreamRow row;
        // A row is added only when its command and all its samples are there, so index is both its
        // number in messages and its place in rows.
        if (read_row_command(index, row) != Step::DONE || read_samples(index, row) != Step::DONE)
            return std::move(result_);
        result_.rows.push_back(row);
    }
}

}  // namespace

ParsedStream parse_stream(std::span<const uint8_t> bytes)
{
    return Parser(bytes).run();
}

}  // namespace preview
