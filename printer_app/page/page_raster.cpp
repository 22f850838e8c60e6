/*
 * Holds one page as rows of colour planes and sends it to the printer last row first. A page
 * passes through three stages: begin_page checks its size and makes room, write_line or
 * line_to_fill takes its lines strictly from the top, and send reads them back through callbacks
 * handed to the printer's page loop. The count of lines received ties the stages together. send
 * goes by the height alone and does not look at that count, so a caller asks complete() first.
 */
#include "printer_app/page/page_raster.h"

#include <cstring>

#include "printer/command_stream.h"
#include "printer/page_loop.h"
#include "printer_app/page/printer_geometry.h"

namespace printer_app {

std::string PageRaster::begin_page(uint32_t width, uint32_t height, PixelLayout layout, int dots_per_inch)
{
    // Cleared before any check, so that after a refusal the height is 0 and both line methods turn
    // every line away.
    width_ = 0;
    height_ = 0;
    lines_received_ = 0;
    const int magnification = magnification_for_resolution(dots_per_inch);
    if (magnification == 0)
        return "is at resolution " + std::to_string(dots_per_inch) + "dpi, which the printer does not have (it takes " +
               std::to_string(PRINTER_DOTS_PER_INCH) + " or " + std::to_string(DRAFT_DOTS_PER_INCH) + "dpi)";
    const uint32_t widest = static_cast<uint32_t>(PLANE_CAPACITY / magnification);
    if (width == 0 || width > widest)
        return "is " + std::to_string(width) + " dots wide at " + std::to_string(dots_per_inch) +
               "dpi and does not fit the printer's " + std::to_string(PLANE_CAPACITY) + "-dot row";
    // The printer magnifies a row by the largest whole factor that fits, so a narrow page would
    // come out larger than it is.
    if (scale_for_width(static_cast<int32_t>(width)) != magnification)
        return "is " + std::to_string(width) + " dots wide at " + std::to_string(dots_per_inch) +
               "dpi, too narrow to print at its size";
    // Rounded up, where the width is rounded down: a capacity of 5 rows at magnification 2 would
    // give (5 + 1) / 2 = 3 lines.
    const uint32_t longest = (PAGE_LINE_CAPACITY + static_cast<uint32_t>(magnification) - 1) /
                             static_cast<uint32_t>(magnification);
    if (height == 0 || height > longest)
        return "is " + std::to_string(height) + " lines long at " + std::to_string(dots_per_inch) +
               "dpi, longer than the " + std::to_string(longest) + " lines the printer takes at that resolution";
    width_ = width;
    height_ = height;
    layout_ = layout;
    // The block only grows. It is not cleared, so a row holds old or undefined bytes until its
    // line is written.
    const size_t size = static_cast<size_t>(height) * sizeof(ColorPlanes);
    if (rows_.size() < size)
        rows_ = LargeBlock(size);
    return {};
}

ColorPlanes& PageRaster::row(uint32_t y) const
{
    // The block's memory holds ColorPlanes, a type of bytes alone, from its start.
    return reinterpret_cast<ColorPlanes*>(rows_.data())[y];
}

void PageRaster::write_line(uint32_t y, const uint8_t* line)
{
    // A skipped or repeated line changes nothing, the count included, so after a gap the page
    // stays incomplete until the expected line comes.
    if (y != lines_received_ || y >= height_)
        return;
    ColorPlanes& planes = row(y);
    if (layout_ == PixelLayout::GRAY) {
        std::memcpy(planes.red, line, width_);
        std::memcpy(planes.green, line, width_);
        std::memcpy(planes.blue, line, width_);
    } else {
        for (uint32_t k = 0; k < width_; ++k, line += 3) {
            planes.red[k] = line[0];
            planes.green[k] = line[1];
            planes.blue[k] = line[2];
        }
    }
    ++lines_received_;
}

ColorPlanes* PageRaster::line_to_fill(uint32_t y)
{
    if (y != lines_received_ || y >= height_)
        return nullptr;
    // Counted before the caller has filled it. The pointer holds until a longer page makes
    // begin_page replace the block.
    ++lines_received_;
    return &row(y);
}

PageRaster::Sent PageRaster::send(StreamOutput& output, const std::function<bool()>& stop)
{
    // A device that failed takes nothing more: the page goes no further.
    const auto stop_test = [](void* source, int32_t) {
        const auto& rows = *static_cast<const RowSource*>(source);
        return rows.output.failed() || rows.stop();
    };
    const auto row_from_bottom = [](void* source, int32_t n) -> const ColorPlanes* {
        const auto& rows = *static_cast<const RowSource*>(source);
        // In a page of 100 lines, n = 0 reads row 99 and n = 99 reads row 0.
        return &rows.page.row(rows.page.height_ - 1 - static_cast<uint32_t>(n));
    };
    RowSource rows{*this, output, stop};
    CommandStream stream{printer_sink_of(output), {}};
    const PageEnd end = send_page(stream, PageRows{
                                              .width = static_cast<int32_t>(width_),
                                              .count = static_cast<int32_t>(height_),
                                              .stop = stop_test,
                                              .row = row_from_bottom,
                                              .source = &rows,
                                          });
    // Asked before the page's end is judged, because a failed device also stops the page loop and
    // would otherwise pass for a cancelled job.
    if (!output.finish())
        return Sent::DEVICE_FAILED;
    return end == PageEnd::WHOLE ? Sent::WHOLE : Sent::STOPPED;
}

}  // namespace printer_app
