#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "printer/host/stream_parser.h"

namespace preview {

enum class Orientation {
    // As the bitmap showed it: the first row received is the bottom row, samples in pixel order.
    AS_PICTURED,
    // As the bytes arrived: the first row received at the top, the first sample at the left.
    AS_RECEIVED,
};

// The picture of a stream's rows, each pixel an across-by-down block of dots, rows left-aligned
// on a canvas as wide as the widest row. Dots that no row covers are paper white. Lines are drawn
// one at a time, so the picture never has to be held whole.
class PreviewPicture {
public:
    static constexpr uint8_t PAPER = 0xFF;

    // bytes and rows must outlive the picture.
    PreviewPicture(std::span<const uint8_t> bytes, std::span<const printer_stream::StreamRow> rows, Orientation orientation);

    uint64_t width() const { return width_; }
    uint64_t height() const { return height_; }

    // Fills line with the width() dots of canvas line y (0 = top), 3 bytes each: red, green, blue.
    void draw_line(uint64_t y, std::span<uint8_t> line) const;

private:
    // The stream row shown at canvas line y.
    size_t row_at(uint64_t y) const;

    std::span<const uint8_t> bytes_;
    std::span<const printer_stream::StreamRow> rows_;
    Orientation orientation_;
    uint64_t width_ = 0;
    uint64_t height_ = 0;
    // first_line_[i]: the canvas line on which the i-th row from the top begins.
    std::vector<uint64_t> first_line_;
};

}  // namespace preview
