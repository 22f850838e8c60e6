/*
 * Lays the rows of a printer stream out on a canvas of dots and renders any one canvas line on
 * demand. The constructor works out the canvas size and the line on which each row starts;
 * draw_line asks row_at which row covers a line, then repeats that row's pixels across. The
 * orientation reverses both the row order and the pixel order.
 */
#include "preview/preview_picture.h"

#include <algorithm>

namespace preview {

using printer_stream::Plane;
using printer_stream::sample_of;
using printer_stream::StreamRow;

PreviewPicture::PreviewPicture(std::span<const uint8_t> bytes, std::span<const StreamRow> rows,
                               Orientation orientation)
    : bytes_(bytes), rows_(rows), orientation_(orientation)
{
    first_line_.reserve(rows.size());
    for (const StreamRow& row : rows) {
        width_ = std::max(width_, static_cast<uint64_t>(row.width) * static_cast<uint64_t>(row.horizontal));
        first_line_.push_back(height_);
        height_ += static_cast<uint64_t>(row.vertical);
    }
    // first_line_ was laid out in the order received; the pictured order runs the other way.
    if (orientation_ == Orientation::AS_PICTURED) {
        uint64_t line = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            first_line_[i] = line;
            line += static_cast<uint64_t>(rows[rows.size() - 1 - i].vertical);
        }
    }
}

size_t PreviewPicture::row_at(uint64_t y) const
{
    const auto after = std::upper_bound(first_line_.begin(), first_line_.end(), y);
    // y must be below height_. The first entry is 0, so upper_bound lands past it and the
    // subtraction cannot wrap.
    const auto from_top = static_cast<size_t>(after - first_line_.begin()) - 1;
    return orientation_ == Orientation::AS_PICTURED ? rows_.size() - 1 - from_top : from_top;
}

void PreviewPicture::draw_line(uint64_t y, std::span<uint8_t> line) const
{
    std::fill(line.begin(), line.end(), PAPER);
    if (y >= height_)
        return;
    const StreamRow& row = rows_[row_at(y)];
    const auto across = static_cast<size_t>(row.horizontal);
    // Bounded by the span as well as by the row: a short span is cut at a whole pixel, and dots
    // beyond the row stay PAPER.
    const size_t columns = std::min(line.size() / 3 / across, static_cast<size_t>(row.width));
    uint8_t* dot = line.data();
    for (size_t column = 0; column < columns; ++column) {
        // The raw order puts the first sample received, the row's rightmost pixel, at the left.
        const int32_t pixel = orientation_ == Orientation::AS_PICTURED ? static_cast<int32_t>(column)
                                                                       : row.width - 1 - static_cast<int32_t>(column);
        const uint8_t red = sample_of(bytes_, row, Plane::RED, pixel);
        const uint8_t green = sample_of(bytes_, row, Plane::GREEN, pixel);
        const uint8_t blue = sample_of(bytes_, row, Plane::BLUE, pixel);
        for (size_t repeat = 0; repeat < across; ++repeat) {
            *dot++ = red;
            *dot++ = green;
            *dot++ = blue;
        }
    }
}

}  // namespace preview
