// The printer stream's check in pieces (printer/host/stream_parser.h), as the application sends a
// stream to the printer, against the check of the whole stream at once. The input's first byte
// chooses the size of the pieces the stream is read in; the rest is the stream. For every input:
// - the same end, the same problem in every word and the same count of rows;
// - what was handed on is exactly the stream's complete rows with the set-up before them (and
//   the closing sequence, when the stream is complete), in order, so that the printer, given
//   that and the closing sequence, has a complete stream and is never left inside a command.
#include <algorithm>
#include <span>
#include <vector>

#include "printer/host/stream_parser.h"
#include "printer/printer_commands.h"
#include "tests/fuzz/document_check.h"

std::string check_document_input(const uint8_t* data, size_t size)
{
    if (size == 0)
        return {};
    const size_t piece_size = 1 + data[0] * 37u;
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    const printer_stream::ParsedStream whole = printer_stream::parse_stream(bytes);

    size_t read = 0;
    std::vector<uint8_t> taken;
    printer_stream::StreamPieces pieces;
    pieces.size = bytes.size();
    pieces.last_bytes = bytes.last(std::min<size_t>(bytes.size(), 4));
    pieces.read = [&](std::span<uint8_t> buffer) {
        const size_t count = std::min({buffer.size(), piece_size, bytes.size() - read});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(read), count, buffer.begin());
        read += count;
        return count;
    };
    pieces.take = [&](std::span<const uint8_t> checked) {
        taken.insert(taken.end(), checked.begin(), checked.end());
        return true;
    };
    const printer_stream::CheckedStream checked = printer_stream::check_stream_in_pieces(pieces);

    if (checked.stopped || checked.read_failed)
        return "the check stopped by itself";
    if (checked.end != whole.end || checked.rows != whole.rows.size())
        return "in pieces of " + std::to_string(piece_size) + ": another end or row count than the whole check's";
    const printer_stream::StreamProblem& a = checked.problem;
    const printer_stream::StreamProblem& b = whole.problem;
    if (whole.end != printer_stream::StreamEnd::COMPLETE &&
        (a.offset != b.offset || a.place != b.place || a.expected != b.expected || a.found != b.found ||
         a.note != b.note || a.missing_bytes != b.missing_bytes))
        return "in pieces of " + std::to_string(piece_size) + ": " + a.place + " at " + std::to_string(a.offset) +
               ", the whole check's " + b.place + " at " + std::to_string(b.offset);
    size_t good = 0;
    if (whole.end == printer_stream::StreamEnd::COMPLETE)
        good = bytes.size();
    else if (!whole.rows.empty())
        good = whole.rows.back().samples_offset + 3 * static_cast<size_t>(whole.rows.back().width);
    if (!std::equal(taken.begin(), taken.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(good)) ||
        taken.size() != good)
        return "handed on " + std::to_string(taken.size()) + " bytes, not the " + std::to_string(good) + " found good";
    if (!taken.empty() && whole.end != printer_stream::StreamEnd::COMPLETE) {
        const std::string_view closing = CLOSING_SEQUENCE;
        taken.insert(taken.end(), closing.begin(), closing.end());
        if (printer_stream::parse_stream(taken).end != printer_stream::StreamEnd::COMPLETE)
            return "what was handed on, closed, is no complete stream";
    }
    return {};
}
