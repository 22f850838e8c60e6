/*
 * Takes in one raster page, keeps it whole in memory and turns it into the printer's command
 * stream. A page is first checked against the printer's row, scale and length, then filled line by
 * line from the top, and sent from its last line to its first, which is why it is buffered. Each
 * row passes through the shared colour planes on its way out. The command stream lock is held only
 * while commands are made, not while the output is written.
 */
#include "printer_app/page_raster.h"

#include <cstring>
#include <mutex>

#include "printer/command_stream.h"
#include "printer_app/printer_geometry.h"

namespace printer_app {

std::string PageRaster::begin_page(uint32_t width, uint32_t height, PixelLayout layout, int dots_per_inch)
{
    // Cleared before any check, so a refused page has height 0 and write_line drops whatever lines
    // still come for it.
    width_ = 0;
    height_ = 0;
    lines_received_ = 0;
    const int magnification = magnification_for_resolution(dots_per_inch);
    if (magnification == 0)
        return "Unsupported raster resolution " + std::to_string(dots_per_inch) + "dpi (the printer takes " +
               std::to_string(PRINTER_DOTS_PER_INCH) + " or " + std::to_string(DRAFT_DOTS_PER_INCH) + "dpi)";
    const uint32_t widest = static_cast<uint32_t>(PLANE_CAPACITY / magnification);
    if (width == 0 || width > widest)
        return "Page " + std::to_string(width) + " dots wide at " + std::to_string(dots_per_inch) +
               "dpi does not fit the printer's " + std::to_string(PLANE_CAPACITY) + "-dot row";
    // The printer magnifies a row by the largest whole factor that fits, so a narrow page would
    // come out larger than it is.
    if (scale_for_width(static_cast<int32_t>(width)) != magnification)
        return "Page " + std::to_string(width) + " dots wide at " + std::to_string(dots_per_inch) +
               "dpi is too narrow to print at its size";
    // Rounded up so that an odd capacity keeps its last line: 1754 lines (A4) at 150 dpi, 877 at
    // 75.
    const uint32_t longest = (PAGE_LINE_CAPACITY + static_cast<uint32_t>(magnification) - 1) /
                             static_cast<uint32_t>(magnification);
    if (height == 0 || height > longest)
        return "Page " + std::to_string(height) + " lines long at " + std::to_string(dots_per_inch) +
               "dpi is longer than the longest page the printer takes";
    width_ = width;
    height_ = height;
    layout_ = layout;
    // The layout's numeric value serves as the bytes per pixel.
    pixels_.resize(static_cast<size_t>(width) * height * static_cast<size_t>(layout));
    return {};
}

void PageRaster::write_line(uint32_t y, const uint8_t* line)
{
    // Lines count only in order from 0: after three, only y = 3 is taken. A repeated line is
    // dropped silently, and after a gap so is every later one until the missing line comes.
    if (y != lines_received_ || y >= height_)
        return;
    const size_t line_length = static_cast<size_t>(width_) * static_cast<size_t>(layout_);
    std::memcpy(pixels_.data() + static_cast<size_t>(y) * line_length, line, line_length);
    ++lines_received_;
}

void PageRaster::split_row(uint32_t y)
{
    const size_t line_length = static_cast<size_t>(width_) * static_cast<size_t>(layout_);
    const uint8_t* pixel = pixels_.data() + static_cast<size_t>(y) * line_length;
    if (layout_ == PixelLayout::GRAY) {
        // Gray goes equally into all three planes, so send treats both layouts alike.
        for (uint32_t k = 0; k < width_; ++k, ++pixel)
            planes_.red[k] = planes_.green[k] = planes_.blue[k] = *pixel;
        return;
    }
    for (uint32_t k = 0; k < width_; ++k, pixel += 3) {
        planes_.red[k] = pixel[0];
        planes_.green[k] = pixel[1];
        planes_.blue[k] = pixel[2];
    }
}

PageRaster::Sent PageRaster::send(StreamOutput& output, const std::function<bool()>& stop)
{
    const auto width = static_cast<int32_t>(width_);
    const int16_t scale = scale_for_width(width);
    const SinkBinding binding(output);
    {
        const std::lock_guard<std::mutex> hold(command_stream_lock());
        send_setup_sequence();
    }
    bool stopped = false;
    // The test comes before the decrement, so height 3 gives rows 2, 1, 0 and the unsigned counter
    // ends the loop without wrapping into it.
    for (uint32_t row = height_; row-- > 0;) {
        if (stop()) {
            stopped = true;
            break;
        }
        split_row(row);
        {
            const std::lock_guard<std::mutex> hold(command_stream_lock());
            send_row(width, scale, planes_);
        }
        // A failed device ends the job here, without the closing sequence; a stop still sends it.
        if (!output.write_full_blocks())
            return Sent::DEVICE_FAILED;
    }
    {
        const std::lock_guard<std::mutex> hold(command_stream_lock());
        send_closing_sequence();
    }
    if (!output.finish())
        return Sent::DEVICE_FAILED;
    // Reached only once the output has finished, so a device failure takes precedence over a stop.
    return stopped ? Sent::STOPPED : Sent::WHOLE;
}

}  // namespace printer_app
