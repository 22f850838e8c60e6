#include "printer/host/stream_parser.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "printer/color_planes.h"
#include "printer/printer_commands.h"

namespace printer_stream {

namespace {

// The row command is FS i <width>,1,,<across>/1,<down>/1,. with the magnifications written as
// ratios over 1; the print job writes the same magnification twice.
constexpr std::string_view ROW_START = row_command_text(0);
constexpr std::string_view AFTER_WIDTH = row_command_text(1);
constexpr std::string_view AFTER_HORIZONTAL = row_command_text(2);
constexpr std::string_view AFTER_VERTICAL = row_command_text(3);
constexpr int PLANE_COUNT = ROW_PLANE_COUNT;
constexpr const char* PLANE_SAMPLES[PLANE_COUNT] = {"red samples", "green samples", "blue samples"};

constexpr uint8_t FS = 0x1C;
constexpr uint8_t LF = 0x0A;

constexpr std::string_view CLOSING = CLOSING_SEQUENCE;

// The fewest bytes of each piece of a row command, in order, for counting what a cut-off
// stream lacks: a number needs at least one digit.
enum RowPiece { START, WIDTH, WIDTH_END, HORIZONTAL, HORIZONTAL_END, VERTICAL, VERTICAL_END, SAMPLES };
constexpr uint64_t SHORTEST_PIECE[] = {ROW_START.size(), 1, AFTER_WIDTH.size(), 1,
                                       AFTER_HORIZONTAL.size(), 1, AFTER_VERTICAL.size()};

std::string describe_byte(uint8_t value)
{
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
    static constexpr size_t NO_ROW = SIZE_MAX;
    const char* piece;
    size_t row = NO_ROW;

    std::string text() const { return row == NO_ROW ? piece : "row " + std::to_string(row) + "'s " + piece; }
};

bool is_digit(uint8_t value)
{
    return value >= '0' && value <= '9';
}

// The parser reads the stream through a window: the whole stream when it is held at once, or
// a buffer refilled from the stream's reader that keeps the last row and the piece being read,
// no more, so that a stream of any length is checked in the memory of two rows.
class Parser {
public:
    // start: where the stream begins in bytes; pages_may_follow: another page's stream may come
    // after the closing sequence.
    explicit Parser(std::span<const uint8_t> bytes, size_t start = 0, bool pages_may_follow = false)
        : window_(bytes), size_(bytes.size()), pages_may_follow_(pages_may_follow), at_(start)
    {
        const size_t tail = std::min(bytes.size(), CLOSING.size());
        ends_with_closing_ = tail == CLOSING.size() &&
                             std::string_view(reinterpret_cast<const char*>(bytes.data()) + bytes.size() - tail, tail) ==
                                 CLOSING;
    }
    explicit Parser(const StreamPieces& pieces) : size_(pieces.size), pieces_(&pieces), buffer_(WINDOW_CAPACITY)
    {
        ends_with_closing_ = pieces.last_bytes.size() == CLOSING.size() &&
                             std::string_view(reinterpret_cast<const char*>(pieces.last_bytes.data()),
                                              CLOSING.size()) == CLOSING;
    }

    ParsedStream run();
    CheckedStream check();
    // Where the check stopped: after the closing sequence once the stream is complete.
    size_t stopped_at() const { return at_; }

private:
    enum class Step { DONE, CUT_OFF, MALFORMED };

    // A row's command and samples, and the row before it, fit many times over.
    static constexpr size_t WINDOW_CAPACITY = 64 * 1024;

    size_t left() const { return size_ - at_; }

    // The byte at offset, below size_; 0 once the reader has failed, when the check's result
    // says so and nothing more is handed on.
    uint8_t byte(size_t offset)
    {
        if (offset >= window_start_ + window_.size())
            fill(offset + 1);
        return offset - window_start_ < window_.size() ? window_[offset - window_start_] : 0;
    }
    void fill(size_t end);
    // Hands on what has been checked since the last piece handed on, up to end.
    bool hand_on(size_t end);

    // Whether a whole row command, without its samples, starts at offset. Reads on from there,
    // then returns to where it was.
    bool row_command_at(size_t offset)
    {
        const size_t saved_at = at_;
        const StreamEnd saved_end = end_;
        StreamProblem saved_problem = problem_;
        at_ = offset;
        StreamRow row;
        const bool found = read_row_command(0, row) == Step::DONE;
        at_ = saved_at, end_ = saved_end, problem_ = std::move(saved_problem);
        return found;
    }

    Step malformed(size_t offset, std::string place, std::string expected, std::string found)
    {
        end_ = StreamEnd::MALFORMED;
        problem_ = StreamProblem{offset, std::move(place), std::move(expected), std::move(found), {}, 0};
        return Step::MALFORMED;
    }

    // missing: the fewest bytes that would finish the stream from its end.
    Step cut_off(std::string place, std::string expected, uint64_t missing)
    {
        end_ = StreamEnd::CUT_OFF;
        problem_ = StreamProblem{size_, std::move(place), std::move(expected), {}, {}, missing};
        return Step::CUT_OFF;
    }

    Step match(std::string_view text, const char* name, const Place& place, uint64_t missing_after)
    {
        for (size_t i = 0; i < text.size(); ++i, ++at_) {
            const auto wanted = static_cast<uint8_t>(text[i]);
            if (at_ == size_)
                return cut_off(place.text(), describe_byte(wanted) + " of " + name, text.size() - i + missing_after);
            if (const uint8_t found = byte(at_); found != wanted)
                return malformed(at_, place.text(), describe_byte(wanted) + " of " + name, describe_byte(found));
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
        if (at_ == size_)
            return cut_off(place.text(), expected(), 1 + missing_after);
        if (const uint8_t first = byte(at_); !is_digit(first) || first == '0')
            return malformed(at_, place.text(), expected(), describe_byte(first));
        value = 0;
        std::string digits;
        while (at_ < size_ && is_digit(byte(at_))) {
            digits += static_cast<char>(byte(at_));
            value = value * 10 + (byte(at_) - '0');
            ++at_;
            if (value > highest)
                return malformed(start, place.text(), expected(), "the number " + digits);
        }
        if (at_ == size_)
            return cut_off(place.text(), "the rest of " + std::string(name), missing_after);
        return Step::DONE;
    }

    // The fewest bytes from the start of piece to the end of a stream whose row has width
    // pixels (0: not yet known, at least 1).
    static uint64_t shortest_from(int piece, int32_t width)
    {
        uint64_t total = 0;
        for (int i = piece; i < SAMPLES; ++i)
            total += SHORTEST_PIECE[i];
        return total + PLANE_COUNT * static_cast<uint64_t>(width > 0 ? width : 1) + CLOSING.size();
    }

    Step read_row_command(size_t index, StreamRow& row);
    Step read_samples(size_t index, const StreamRow& row);
    Step read_closing();
    Step unexpected_between_pieces();

    std::span<const uint8_t> window_;  // the stream's bytes from window_start_
    size_t window_start_ = 0;
    size_t size_;                        // the whole stream's
    bool ends_with_closing_ = false;
    bool pages_may_follow_ = false;
    const StreamPieces* pieces_ = nullptr;  // null: the window is the whole stream
    std::vector<uint8_t> buffer_;
    size_t handed_on_ = 0;  // the stream up to here has gone to pieces_->take
    bool read_failed_ = false;
    bool stopped_ = false;

    size_t at_ = 0;
    StreamEnd end_ = StreamEnd::COMPLETE;
    StreamProblem problem_;
    std::vector<StreamRow> rows_;  // kept when the stream is held whole
    size_t row_count_ = 0;
    StreamRow last_row_;
};

void Parser::fill(size_t end)
{
    if (pieces_ == nullptr || read_failed_)
        return;
    // The window keeps the last row, whose samples the check between pieces looks back over,
    // and what has not been handed on.
    const size_t keep_from = std::min(handed_on_, row_count_ > 0 ? last_row_.samples_offset : handed_on_);
    const size_t kept = window_start_ + window_.size() - keep_from;
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(keep_from - window_start_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(keep_from - window_start_ + kept), buffer_.begin());
    window_start_ = keep_from;
    size_t filled = kept;
    while (window_start_ + filled < end) {
        const size_t room = std::min(buffer_.size() - filled, size_ - (window_start_ + filled));
        const size_t got = room == 0 ? 0 : pieces_->read(std::span<uint8_t>(buffer_.data() + filled, room));
        if (got == 0 || got > room) {
            read_failed_ = true;
            break;
        }
        filled += got;
    }
    window_ = std::span<const uint8_t>(buffer_.data(), filled);
}

bool Parser::hand_on(size_t end)
{
    if (pieces_ == nullptr || stopped_)
        return !stopped_;
    if (end > window_start_ + window_.size())
        fill(end);
    if (read_failed_)
        return false;
    const std::span<const uint8_t> checked = window_.subspan(handed_on_ - window_start_, end - handed_on_);
    handed_on_ = end;
    stopped_ = !pieces_->take(checked);
    return !stopped_;
}

Parser::Step Parser::read_row_command(size_t index, StreamRow& row)
{
    const Place place{"command", index};
    row.command_offset = at_;
    Step step = match(ROW_START, "the row command's start FS 'i'", place, shortest_from(WIDTH, 0));
    if (step == Step::DONE)
        step = read_number("the width", PLANE_CAPACITY, place, shortest_from(WIDTH_END, 0), row.width);
    if (step == Step::CUT_OFF && row.width > 0)
        problem_.missing_bytes = shortest_from(WIDTH_END, row.width);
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
    if (ends_with_closing_) {
        const size_t closing_start = size_ - CLOSING.size();
        if (closing_start >= at_ && closing_start - at_ < needed)
            return malformed(closing_start, Place{"samples", index}.text(), expected(),
                             "the closing sequence after " + std::to_string(closing_start - at_) + " samples");
    }
    if (left() >= needed) {
        at_ += static_cast<size_t>(needed);
        return Step::DONE;
    }
    const size_t received = left();
    const auto plane = static_cast<size_t>(received / static_cast<size_t>(row.width));
    return cut_off(Place{PLANE_SAMPLES[plane], index}.text(), expected(), needed - received + CLOSING.size());
}

Parser::Step Parser::read_closing()
{
    const Step step = match(CLOSING, "the closing sequence LF ESC '\\' '-'", Place{"the closing sequence"}, 0);
    if (step != Step::DONE || at_ == size_)
        return step;
    // The next page's stream begins with the set-up sequence.
    if (pages_may_follow_ && byte(at_) == static_cast<uint8_t>(SETUP_RESET[0]))
        return step;
    return malformed(at_, "the end of the stream", "nothing after the closing sequence",
                     std::to_string(left()) + " more bytes, the first " + describe_byte(byte(at_)));
}

// Between pieces only a row command or the closing sequence may come. When the piece before was
// a row, a row command inside its samples means the row was short.
Parser::Step Parser::unexpected_between_pieces()
{
    const std::string place =
        row_count_ == 0 ? "after the set-up sequence" : "after row " + std::to_string(row_count_ - 1);
    const std::string expected = "a row command FS 'i' or the closing sequence LF ESC '\\' '-'";
    // A print cut off between two pieces lacks at least the closing sequence.
    if (at_ == size_)
        return cut_off(place, expected, CLOSING.size());
    const Step step = malformed(at_, place, expected, describe_byte(byte(at_)));
    if (row_count_ == 0)
        return step;

    const StreamRow row = last_row_;
    for (size_t offset = row.samples_offset; offset < at_; ++offset) {
        if (byte(offset) == FS && row_command_at(offset)) {
            const std::string row_name = "row " + std::to_string(row_count_ - 1);
            problem_.note = row_name + "'s samples hold a row command at offset " + std::to_string(offset) + ": " +
                            row_name + " may have fewer samples than its width of " + std::to_string(row.width) +
                            " asks for";
            break;
        }
    }
    return step;
}

ParsedStream Parser::run()
{
    CheckedStream checked = check();
    ParsedStream result;
    result.end = checked.end;
    result.rows = std::move(rows_);
    result.problem = std::move(checked.problem);
    return result;
}

CheckedStream Parser::check()
{
    const auto checked = [this] {
        return CheckedStream{read_failed_ ? StreamEnd::CUT_OFF : end_, std::move(problem_), row_count_, stopped_,
                             read_failed_};
    };
    static constexpr std::string_view SETUP_PIECES[] = {SETUP_RESET, SETUP_RASTER_FORMAT, SETUP_RATIO, SETUP_ORIGIN};
    size_t setup_left = 0;
    for (const std::string_view piece : SETUP_PIECES)
        setup_left += piece.size();
    for (const std::string_view piece : SETUP_PIECES) {
        setup_left -= piece.size();
        if (match(piece, "the set-up sequence", Place{"the set-up sequence"}, setup_left + CLOSING.size()) !=
            Step::DONE)
            return checked();
    }

    for (;;) {
        if (at_ == size_ || (byte(at_) != FS && byte(at_) != LF)) {
            unexpected_between_pieces();
            return checked();
        }
        if (byte(at_) == LF) {
            if (read_closing() == Step::DONE) {
                end_ = StreamEnd::COMPLETE;
                hand_on(at_);
            }
            return checked();
        }
        const size_t index = row_count_;
        StreamRow row;
        if (read_row_command(index, row) != Step::DONE || read_samples(index, row) != Step::DONE)
            return checked();
        if (pieces_ == nullptr)
            rows_.push_back(row);
        ++row_count_;
        last_row_ = row;
        if (!hand_on(at_))
            return checked();
    }
}

}  // namespace

ParsedStream parse_stream(std::span<const uint8_t> bytes)
{
    return Parser(bytes).run();
}

std::vector<ParsedPage> parse_pages(std::span<const uint8_t> bytes)
{
    std::vector<ParsedPage> pages;
    size_t start = 0;
    do {
        Parser parser(bytes, start, true);
        ParsedPage page{start, 0, parser.run()};
        page.end = page.stream.end == StreamEnd::COMPLETE ? parser.stopped_at() : bytes.size();
        start = page.end;
        pages.push_back(std::move(page));
    } while (pages.back().stream.end == StreamEnd::COMPLETE && start < bytes.size());
    return pages;
}

CheckedStream check_stream_in_pieces(const StreamPieces& pieces)
{
    return Parser(pieces).check();
}

}  // namespace printer_stream
