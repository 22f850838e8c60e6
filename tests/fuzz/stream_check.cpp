/*
 * Walks a finished printer stream from front to back and accepts one shape: the set-up sequence,
 * row commands each followed by their samples, then the closing sequence. The cursor only moves
 * forward, and the first mismatch ends the check with its offset. Rows are recorded as they pass,
 * so after a breach the shape still holds those before it.
 */
#include "tests/fuzz/stream_check.h"

#include <algorithm>
#include <string_view>

namespace stream_check {

namespace {

// The literals are split because a hex escape swallows every hex digit after it: unsplit, the c of
// "cl" would join \x1b.
constexpr std::string_view SETUP = "\x1b" "cl" "\x1c" "y,2,8,0,." "\x1c" "h0/0." "\x1c" "e0,0,.";
constexpr std::string_view CLOSING = "\n\x1b\\-";
constexpr std::string_view ROW_COMMAND_START = "\x1c" "i";
constexpr int32_t WIDEST_ROW = 1280;

class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& stream) : stream_(stream) {}

    size_t offset() const { return offset_; }
    size_t left() const { return stream_.size() - offset_; }

    bool take(std::string_view text)
    {
        if (left() < text.size() || !std::equal(text.begin(), text.end(), stream_.begin() + static_cast<std::ptrdiff_t>(offset_)))
            return false;
        offset_ += text.size();
        return true;
    }

    // A decimal number from 1 up to limit with no leading zero.
    bool take_number(int32_t limit, int32_t& value)
    {
        value = 0;
        size_t digits = 0;
        while (left() > 0 && stream_[offset_] >= '0' && stream_[offset_] <= '9') {
            if (digits == 0 && stream_[offset_] == '0')
                return false;
            value = value * 10 + (stream_[offset_] - '0');
            // Tested after each digit, so value cannot overflow however long the number: with
            // limit 1280, 1281 fails at its fourth digit.
            if (value > limit)
                return false;
            ++offset_;
            ++digits;
        }
        return digits > 0;
    }

    bool skip(size_t count)
    {
        if (left() < count)
            return false;
        offset_ += count;
        return true;
    }

private:
    const std::vector<uint8_t>& stream_;
    // Never passes the stream's size, or left() would wrap around.
    size_t offset_ = 0;
};

std::string breach(const char* what, size_t offset)
{
    return std::string(what) + " at offset " + std::to_string(offset);
}

}  // namespace

std::string check_stream_shape(const std::vector<uint8_t>& stream, StreamShape& shape)
{
    shape.rows.clear();
    Reader reader(stream);
    if (!reader.take(SETUP))
        return breach("the stream does not begin with the set-up sequence", 0);
    for (;;) {
        const size_t command_offset = reader.offset();
        // With bytes after the closing sequence, the length differs and the row command test
        // reports the breach.
        if (reader.left() == CLOSING.size() && reader.take(CLOSING))
            return {};
        if (!reader.take(ROW_COMMAND_START))
            return breach("neither a row command nor the closing sequence as the last bytes", command_offset);
        PrintedRow row{};
        int32_t second_scale = 0;
        if (!reader.take_number(WIDEST_ROW, row.width) || !reader.take(",1,,") ||
            !reader.take_number(8, row.scale) || !reader.take("/1,") || !reader.take_number(8, second_scale) ||
            !reader.take("/1,."))
            return breach("a malformed row command", command_offset);
        // The largest whole scale that fits 1280, capped at 8: width 500 needs 2, width 100 needs
        // 8. take_number has already ruled out a zero width.
        if (second_scale != row.scale || row.scale != std::min(8, WIDEST_ROW / row.width))
            return breach("a row command whose scale does not suit its width", command_offset);
        row.samples_offset = reader.offset();
        // Skipped by count, since samples may hold the same bytes as a command.
        if (!reader.skip(3 * static_cast<size_t>(row.width)))
            return breach("a row with fewer than three samples per pixel", command_offset);
        shape.rows.push_back(row);
    }
}

}  // namespace stream_check
