#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "printer/printer_commands.h"

namespace printer_stream {

// The row command's texts around its numbers, 0 to 3: FS 'i' before the width, then what follows
// the width, the horizontal and the vertical magnification. They are the ones between the
// conversions of the format the print job writes the command with.
constexpr std::string_view row_command_text(int index)
{
    constexpr std::string_view format = ROW_COMMAND_FORMAT;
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
    return format.substr(start, end - start);
}

// One complete row of a printer stream: where its command and samples lie, and what the command
// says. The samples are width red, then width green, then width blue, each plane from the row's
// last pixel to its first.
struct StreamRow {
    size_t command_offset = 0;
    size_t samples_offset = 0;
    int32_t width = 0;       // pixels, 1 to 1280
    int32_t horizontal = 0;  // dots per pixel across, 1 to 8
    int32_t vertical = 0;    // dots per pixel down, 1 to 8
};

enum class StreamEnd {
    COMPLETE,   // set-up, rows, closing, and nothing after
    CUT_OFF,    // the bytes stop inside a piece; every row before it is complete
    MALFORMED,  // a byte breaks the language, or a piece is missing altogether
};

// Where a stream stops being what the printer expects. Places name the piece in words a reader
// of the stream thinks in: "the set-up sequence", "row 3's command", "row 3's green samples".
// Rows are counted from 0 in the order received.
struct StreamProblem {
    size_t offset = 0;
    std::string place;
    std::string expected;
    std::string found;          // MALFORMED only
    std::string note;           // MALFORMED only, may be empty: a likely cause
    uint64_t missing_bytes = 0; // CUT_OFF only: the fewest bytes that would complete the stream
};

struct ParsedStream {
    StreamEnd end = StreamEnd::COMPLETE;
    std::vector<StreamRow> rows;  // the complete rows, in the order received
    StreamProblem problem;        // unless COMPLETE
};

// Checks bytes against the printer's command language and finds its rows. Reads nothing outside
// bytes, whatever they hold.
ParsedStream parse_stream(std::span<const uint8_t> bytes);

// One page of a capture that holds the streams of several pages, one after another.
struct ParsedPage {
    size_t offset = 0;    // where the page's stream begins in the capture
    size_t end = 0;       // where it ends: after its closing sequence, or the capture's end
    ParsedStream stream;  // its rows' and its problem's offsets count from the capture's start
};

// Reads a capture page by page, each checked as parse_stream checks one stream. Every page but
// the last is complete; the last says how the capture ends. After a closing sequence only the
// next page's set-up sequence may come: anything else there is the page's problem, as it is a
// lone stream's.
std::vector<ParsedPage> parse_pages(std::span<const uint8_t> bytes);

// A stream too large to hold, checked as it is read: the same check as parse_stream's, with the
// same problems found at the same offsets, in the memory of two rows whatever the length.
struct StreamPieces {
    uint64_t size = 0;                    // the whole stream's length, known ahead (a file's)
    std::span<const uint8_t> last_bytes;  // its last 4 bytes (all of it when shorter)
    // Copies the stream's next bytes, in order, into buffer and says how many: at least one
    // while the stream has more; 0 when it cannot be read.
    std::function<size_t(std::span<uint8_t> buffer)> read;
    // Takes the bytes just found good, in order, as soon as they are: the set-up sequence with
    // the first row, then each row, then the closing sequence once the stream is complete. A
    // row is taken only whole, so what has been taken always stops between two pieces.
    // Returns false to stop the check there.
    std::function<bool(std::span<const uint8_t> checked)> take;
};

struct CheckedStream {
    StreamEnd end = StreamEnd::COMPLETE;
    StreamProblem problem;  // unless COMPLETE
    size_t rows = 0;        // the complete rows found
    bool stopped = false;   // take asked to stop; end and problem say nothing then
    bool read_failed = false;  // read gave nothing before the end; end and problem say nothing
};

CheckedStream check_stream_in_pieces(const StreamPieces& pieces);

// The sample of one plane for the pixel at position pixel (0 = the row's first, leftmost pixel).
enum class Plane { RED = 0, GREEN = 1, BLUE = 2 };
inline uint8_t sample_of(std::span<const uint8_t> bytes, const StreamRow& row, Plane plane, int32_t pixel)
{
    const auto plane_start = row.samples_offset + static_cast<size_t>(row.width) * static_cast<size_t>(plane);
    return bytes[plane_start + static_cast<size_t>(row.width - 1 - pixel)];
}

}  // namespace printer_stream
