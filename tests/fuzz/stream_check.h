#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The shape every printer stream of a job must have: the set-up sequence, then any number of row
// commands each followed by exactly three times its width in samples, then the closing sequence
// as the stream's last bytes.
namespace stream_check {

struct PrintedRow {
    int32_t width;
    int32_t scale;
    size_t samples_offset;  // where the red samples begin
};

struct StreamShape {
    std::vector<PrintedRow> rows;
};

// Empty when the stream has that shape; otherwise the first breach and its offset.
std::string check_stream_shape(const std::vector<uint8_t>& stream, StreamShape& shape);

}  // namespace stream_check
