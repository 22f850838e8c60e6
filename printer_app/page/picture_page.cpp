#include "printer_app/page/picture_page.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

// A picture on its page, as PAPPL's own image filter puts it there, drawn in a fraction of the
// time: the filter interpolates with three divisions a sample, this takes each dot's source
// pixels and weights from tables made once a page and mixes them in fixed point, each picture
// line's pair once. Each dot is the exact sum of its four pixels by their weights, rounded
// once, so mixing down first or across first gives the same dot.

namespace printer_app {

namespace {

// The size that fits (or fills) the box, keeping the picture's shape.
void scale_into(int box_width, int box_height, int picture_width, int picture_height, bool fill, int& width,
                int& height)
{
    width = box_width;
    height = static_cast<int>(static_cast<int64_t>(width) * picture_height / picture_width);
    if ((height > box_height && !fill) || (height < box_height && fill)) {
        height = box_height;
        width = static_cast<int>(static_cast<int64_t>(height) * picture_width / picture_height);
    }
}

bool turned(ipp_orient_t orientation)
{
    return orientation == IPP_ORIENT_LANDSCAPE || orientation == IPP_ORIENT_REVERSE_LANDSCAPE;
}

}  // namespace

PicturePlacement place_picture(pappl_pr_options_t& options, int width, int height, int pixels_per_inch)
{
    PicturePlacement placement;
    const auto page_width = static_cast<int>(options.header.cupsWidth);
    const auto page_height = static_cast<int>(options.header.cupsHeight);
    const int x_dpi = options.printer_resolution[0];
    const int y_dpi = options.printer_resolution[1];
    if (width <= 0 || height <= 0 || x_dpi <= 0 || y_dpi <= 0)
        return placement;

    int box_left = 0, box_top = 0, box_width = page_width, box_height = page_height;
    if (options.print_scaling != PAPPL_SCALING_FILL) {
        box_left = options.media.left_margin * x_dpi / 2540;
        box_top = options.media.top_margin * y_dpi / 2540;
        box_width = page_width - (options.media.left_margin + options.media.right_margin) * x_dpi / 2540;
        box_height = page_height - (options.media.bottom_margin + options.media.top_margin) * y_dpi / 2540;
    }
    if (box_width <= 0 || box_height <= 0)
        return placement;

    if (options.orientation_requested == IPP_ORIENT_NONE)
        options.orientation_requested =
            width > height && page_width < page_height ? IPP_ORIENT_LANDSCAPE : IPP_ORIENT_PORTRAIT;
    const ipp_orient_t orientation = options.orientation_requested;
    placement.turned_width = turned(orientation) ? height : width;
    placement.turned_height = turned(orientation) ? width : height;

    if (options.print_scaling == PAPPL_SCALING_AUTO || options.print_scaling == PAPPL_SCALING_AUTO_FIT) {
        // At its own resolution when it fits there; scaled when it does not or has none.
        bool fits = false;
        if (pixels_per_inch > 0)
            fits = placement.turned_width * x_dpi / pixels_per_inch <= box_width &&
                   placement.turned_height * y_dpi / pixels_per_inch <= box_height;
        const bool borderless = options.media.bottom_margin == 0 && options.media.left_margin == 0 &&
                                options.media.right_margin == 0 && options.media.top_margin == 0;
        if (fits)
            options.print_scaling = PAPPL_SCALING_NONE;
        else if (options.print_scaling == PAPPL_SCALING_AUTO && borderless)
            options.print_scaling = PAPPL_SCALING_FILL;
        else
            options.print_scaling = PAPPL_SCALING_FIT;
    } else if (options.print_scaling == PAPPL_SCALING_NONE && pixels_per_inch <= 0) {
        // A typical screenshot's size on a Letter or A4 page.
        pixels_per_inch = 200;
    }

    if (options.print_scaling == PAPPL_SCALING_NONE) {
        placement.width = placement.turned_width * x_dpi / pixels_per_inch;
        placement.height = placement.turned_height * y_dpi / pixels_per_inch;
    } else {
        scale_into(box_width, box_height, placement.turned_width, placement.turned_height,
                   options.print_scaling == PAPPL_SCALING_FILL, placement.width, placement.height);
    }
    // The driver is given the page upright.
    options.orientation_requested = IPP_ORIENT_PORTRAIT;
    placement.orientation = orientation;
    placement.left = box_left + (box_width - placement.width) / 2;
    placement.top = box_top + (box_height - placement.height) / 2;
    placement.valid = placement.width > 0 && placement.height > 0;
    return placement;
}

int picture_eighths(pappl_pr_options_t& options, int width, int height, int pixels_per_inch)
{
    pappl_pr_options_t settled = options;
    const PicturePlacement placement = place_picture(settled, width, height, pixels_per_inch);
    // At its own resolution every pixel is a dot or more.
    if (!placement.valid || settled.print_scaling == PAPPL_SCALING_NONE)
        return 8;
    for (int eighths = 1; eighths < 8; ++eighths) {
        const int64_t across = (static_cast<int64_t>(placement.turned_width) * eighths + 7) / 8;
        const int64_t down = (static_cast<int64_t>(placement.turned_height) * eighths + 7) / 8;
        if (across >= placement.width && down >= placement.height) {
            options.print_scaling = settled.print_scaling;
            options.orientation_requested = placement.orientation;
            return eighths;
        }
    }
    return 8;
}

std::vector<PictureLines::Tap> PictureLines::taps(int start, int size, int pixels, int limit)
{
    std::vector<Tap> result;
    const int first = std::max(start, 0);
    const int last = std::min(start + size, limit);
    for (int dot = first; dot < last; ++dot) {
        // The dot's centre in the picture, in 256ths of a pixel from the first pixel's centre.
        const int64_t k = dot - start;
        int64_t at = ((2 * k + 1) * pixels * 256) / (2 * static_cast<int64_t>(size)) - 128;
        at = std::clamp<int64_t>(at, 0, static_cast<int64_t>(pixels - 1) * 256);
        const auto pixel = static_cast<int>(at >> 8);
        result.push_back({pixel, std::min(pixel + 1, pixels - 1), static_cast<uint32_t>(at & 255)});
    }
    return result;
}

PictureLines::PictureLines(const uint8_t* pixels, int width, int height, int depth, const PicturePlacement& placement,
                           int page_width, int page_height, StoredOrientation stored)
    : depth_(depth), height_(height), page_width_(page_width), placement_(placement)
{
    // The picture seen upright, then turned to the page: where the turned picture's pixel
    // (x, y) is stored.
    const int64_t upright_width = swaps_sides(stored) ? height : width;
    const int64_t upright_height = swaps_sides(stored) ? width : height;
    struct Stored {
        int64_t x, y;
    };
    const auto stored_at = [&](int64_t x, int64_t y) {
        int64_t upright_x = x, upright_y = y;
        switch (placement.orientation) {
        case IPP_ORIENT_REVERSE_PORTRAIT:
            upright_x = upright_width - 1 - x, upright_y = upright_height - 1 - y;
            break;
        case IPP_ORIENT_LANDSCAPE:  // a quarter counter-clockwise: the top row runs down the left
            upright_x = upright_width - 1 - y, upright_y = x;
            break;
        case IPP_ORIENT_REVERSE_LANDSCAPE:  // a quarter clockwise
            upright_x = y, upright_y = upright_height - 1 - x;
            break;
        default:
            break;
        }
        Stored at{};
        stored_position(stored, width, height, upright_x, upright_y, at.x, at.y);
        return at;
    };
    const auto offset = [&](Stored at) { return static_cast<std::ptrdiff_t>((at.y * width + at.x) * depth); };
    // Each step of the turned picture to the right (along a line) and down (to the next line),
    // in bytes of the picture as stored, from its turned top left pixel.
    const Stored first = stored_at(0, 0), along = stored_at(1, 0), below = stored_at(0, 1);
    const std::ptrdiff_t origin = offset(first);
    right_ = offset(along) - origin;
    down_ = offset(below) - origin;
    rows_in_order_ = first.y == 0 && along.y == 0 && below.y == 1;
    origin_ = pixels + origin;
    columns_ = taps(placement.left, placement.width, placement.turned_width, page_width);
    rows_ = taps(placement.top, placement.height, placement.turned_height, page_height);
    if (!columns_.empty()) {
        first_pixel_ = columns_.front().first;
        last_pixel_ = columns_.back().second;
    }
    mixed_.resize(static_cast<size_t>(last_pixel_ - first_pixel_ + 1) * static_cast<size_t>(depth));
    origin_offset_ = origin;
    row_bytes_ = static_cast<std::ptrdiff_t>(width) * depth;
    by_columns_ = !columns_.empty() && right_ != depth && right_ != -depth;
    restart_columns();
}

int PictureLines::stored_row_of(int pixel) const
{
    return static_cast<int>((origin_offset_ + static_cast<std::ptrdiff_t>(pixel) * right_) / row_bytes_);
}

void PictureLines::blank_around(int y, ColorPlanes& planes) const
{
    const auto width = static_cast<size_t>(page_width_);
    const int row_index = y - std::max(placement_.top, 0);
    size_t before = width, count = 0;
    if (placement_.valid && row_index >= 0 && row_index < static_cast<int>(rows_.size()) && !columns_.empty()) {
        before = static_cast<size_t>(std::max(placement_.left, 0));
        count = columns_.size();
    }
    for (uint8_t* plane : {planes.red, planes.green, planes.blue}) {
        std::memset(plane, 255, before);
        std::memset(plane + before + count, 255, width - before - count);
    }
}

namespace {

// A plane of dots from two runs of samples mixed by weight in 256ths, many at a time.
void mix_run(const uint16_t* upper, const uint16_t* lower, uint32_t weight, uint8_t* out, size_t count)
{
    const uint32_t above = 256 - weight;
    for (size_t k = 0; k < count; ++k)
        out[k] = static_cast<uint8_t>((upper[k] * above + lower[k] * weight + 32768) >> 16);
}

}  // namespace

template <int DEPTH>
void PictureLines::draw_column_band_as(size_t first, size_t last, ColorPlanes* const* page_lines, size_t first_row,
                                       size_t last_row)
{
    // A turned line runs along a stored row here, and a page line's dots across the stored rows:
    // each dot column's two stored rows are mixed across first, a run of samples the compiler
    // does many at a time, and set out by turned line and colour, so that each page line mixes
    // two runs of the band's columns down, many at a time too.
    const int lowest = rows_[first_row].first, highest = rows_[last_row - 1].second;
    const auto lines = static_cast<size_t>(highest - lowest + 1);
    const size_t run = lines * DEPTH;
    const size_t band = last - first;
    // The turned lines in the order they are stored, from the first the page uses.
    const std::ptrdiff_t start = (down_ > 0 ? lowest : highest) * down_;
    const auto place_of = [this, lowest, highest](int line) {
        return static_cast<size_t>(down_ > 0 ? line - lowest : highest - line);
    };
    column_run_.resize(run);
    column_mix_.resize(DEPTH * lines * band);
    for (size_t k = first; k < last; ++k) {
        const Tap& column = columns_[k];
        const uint8_t* before = origin_ + column.first * right_ + start;
        const uint8_t* after = origin_ + column.second * right_ + start;
        const auto left = static_cast<uint16_t>(256 - column.weight), right = static_cast<uint16_t>(column.weight);
        uint16_t* mixed = column_run_.data();
        for (size_t sample = 0; sample < run; ++sample)
            mixed[sample] = static_cast<uint16_t>(before[sample] * left + after[sample] * right);
        // Colour by colour, turned line by turned line, the band's columns side by side.
        for (size_t line = 0; line < lines; ++line)
            for (int sample = 0; sample < DEPTH; ++sample)
                column_mix_[(static_cast<size_t>(sample) * lines + line) * band + (k - first)] =
                    mixed[line * DEPTH + static_cast<size_t>(sample)];
    }
    const auto from = static_cast<size_t>(std::max(placement_.left, 0)) + first;
    const auto top = static_cast<size_t>(std::max(placement_.top, 0));
    for (size_t index = first_row; index < last_row; ++index) {
        const Tap& row = rows_[index];
        const size_t upper = place_of(row.first) * band, lower = place_of(row.second) * band;
        ColorPlanes& planes = *page_lines[top + index];
        uint8_t* const plane_of[3] = {planes.red + from, planes.green + from, planes.blue + from};
        for (int sample = 0; sample < DEPTH; ++sample) {
            const uint16_t* mix = column_mix_.data() + static_cast<size_t>(sample) * lines * band;
            mix_run(mix + upper, mix + lower, row.weight, plane_of[sample], band);
        }
        if (DEPTH == 1) {
            std::memcpy(plane_of[1], plane_of[0], band);
            std::memcpy(plane_of[2], plane_of[0], band);
        }
    }
}

void PictureLines::draw_columns(int stored_rows, ColorPlanes* const* page_lines, int first_line, int last_line)
{
    if (!by_columns_)
        return;
    // The picture's lines among those asked for.
    const int top = std::max(placement_.top, 0);
    const auto first_row = static_cast<size_t>(std::clamp(first_line - top, 0, static_cast<int>(rows_.size())));
    const auto last_row = static_cast<size_t>(std::clamp(last_line - top, 0, static_cast<int>(rows_.size())));
    // The columns whose pixels have all come: from the left when a turned line runs down the
    // stored rows, from the right when it runs up them.
    size_t first = columns_from_, last = columns_to_;
    if (right_ > 0) {
        while (last < columns_.size() && stored_row_of(columns_[last].second) < stored_rows)
            ++last;
    } else {
        while (first > 0 && stored_row_of(columns_[first - 1].first) < stored_rows)
            --first;
    }
    const size_t band_from = right_ > 0 ? columns_to_ : first;
    const size_t band_to = right_ > 0 ? last : columns_from_;
    // A band of columns reads a few stored rows, whose pixels stay at hand for every page line.
    constexpr size_t BAND = 32;
    for (size_t from = band_from; from < band_to; from += BAND) {
        const size_t to = std::min(band_to, from + BAND);
        if (first_row >= last_row)
            break;
        if (depth_ == 3)
            draw_column_band_as<3>(from, to, page_lines, first_row, last_row);
        else
            draw_column_band_as<1>(from, to, page_lines, first_row, last_row);
    }
    columns_from_ = first;
    columns_to_ = last;
}

template <int DEPTH, bool PLANES>
void PictureLines::draw(const Tap& row, uint8_t* dot, ColorPlanes* planes, size_t before)
{
    // The two picture lines mixed, pixel by pixel; at most 255 x 256, so 16 bits hold it.
    const uint8_t* upper = origin_ + row.first * down_ + first_pixel_ * right_;
    const uint8_t* lower = origin_ + row.second * down_ + first_pixel_ * right_;
    const uint32_t down = row.weight;
    uint16_t* mix = mixed_.data();
    const int pixels = last_pixel_ - first_pixel_ + 1;
    if (right_ == DEPTH) {
        // Along a line as stored: one run of samples, which the compiler does many at a time.
        const int samples = pixels * DEPTH;
        const auto above = static_cast<uint16_t>(256 - down), below = static_cast<uint16_t>(down);
        for (int k = 0; k < samples; ++k)
            mix[k] = static_cast<uint16_t>(upper[k] * above + lower[k] * below);
    } else {
        for (int p = 0; p < pixels; ++p, upper += right_, lower += right_, mix += DEPTH)
            for (int sample = 0; sample < DEPTH; ++sample)
                mix[sample] = static_cast<uint16_t>(upper[sample] * (256 - down) + lower[sample] * down);
    }
    // Each dot from the two mixed pixels about it: interleaved, or into the page's planes.
    const uint16_t* line = mixed_.data() - static_cast<std::ptrdiff_t>(first_pixel_) * DEPTH;
    uint8_t* red = PLANES ? planes->red + before : nullptr;
    uint8_t* green = PLANES ? planes->green + before : nullptr;
    uint8_t* blue = PLANES ? planes->blue + before : nullptr;
    for (const Tap& column : columns_) {
        const uint16_t* left = line + column.first * DEPTH;
        const uint16_t* right = line + column.second * DEPTH;
        const uint32_t across = column.weight;
        const auto sample_of = [&](int sample) {
            return static_cast<uint8_t>((left[sample] * (256 - across) + right[sample] * across + 32768) >> 16);
        };
        if (!PLANES) {
            for (int sample = 0; sample < DEPTH; ++sample)
                *dot++ = sample_of(sample);
        } else if (DEPTH == 1) {
            *red++ = sample_of(0);
        } else {
            *red++ = sample_of(0);
            *green++ = sample_of(1);
            *blue++ = sample_of(2);
        }
    }
}

void PictureLines::line_planes(int y, ColorPlanes& planes)
{
    const auto width = static_cast<size_t>(page_width_);
    const int row_index = y - std::max(placement_.top, 0);
    const bool outside =
        !placement_.valid || row_index < 0 || row_index >= static_cast<int>(rows_.size()) || columns_.empty();
    const size_t before = outside ? width : static_cast<size_t>(std::max(placement_.left, 0));
    const size_t drawn = outside ? 0 : columns_.size();
    std::memset(planes.red, 255, before);
    std::memset(planes.red + before + drawn, 255, width - before - drawn);
    if (!outside) {
        const Tap& row = rows_[static_cast<size_t>(row_index)];
        if (depth_ == 3)
            draw<3, true>(row, nullptr, &planes, before);
        else
            draw<1, true>(row, nullptr, &planes, before);
    }
    if (depth_ == 1 || outside) {
        // A grey page holds the same dots in every plane.
        std::memcpy(planes.green, planes.red, width);
        std::memcpy(planes.blue, planes.red, width);
        return;
    }
    for (uint8_t* plane : {planes.green, planes.blue}) {
        std::memset(plane, 255, before);
        std::memset(plane + before + drawn, 255, width - before - drawn);
    }
}

void PictureLines::line(int y, uint8_t* out)
{
    const size_t length = static_cast<size_t>(page_width_) * static_cast<size_t>(depth_);
    const int row_index = y - std::max(placement_.top, 0);
    if (!placement_.valid || row_index < 0 || row_index >= static_cast<int>(rows_.size()) || columns_.empty()) {
        std::memset(out, 255, length);
        return;
    }
    const auto depth = static_cast<size_t>(depth_);
    const size_t before = static_cast<size_t>(std::max(placement_.left, 0)) * depth;
    const size_t drawn = columns_.size() * depth;
    std::memset(out, 255, before);
    const Tap& row = rows_[static_cast<size_t>(row_index)];
    if (depth_ == 3)
        draw<3, false>(row, out + before, nullptr, 0);
    else
        draw<1, false>(row, out + before, nullptr, 0);
    std::memset(out + before + drawn, 255, length - before - drawn);
}

int PictureLines::rows_needed(int y) const
{
    const int row_index = y - std::max(placement_.top, 0);
    if (!placement_.valid || row_index < 0 || row_index >= static_cast<int>(rows_.size()) || columns_.empty())
        return 0;
    if (!rows_in_order_)
        return height_;
    return rows_[static_cast<size_t>(row_index)].second + 1;
}

std::pair<int, int> PictureLines::rows_range(int y) const
{
    const int end = rows_needed(y);
    if (end == 0 || !rows_in_order_)
        return {0, end};
    return {rows_[static_cast<size_t>(y - std::max(placement_.top, 0))].first, end};
}


namespace {

// The stored rows a picture drawn by columns waits for at a time.
constexpr int ROWS_AT_A_TIME = 32;

// Draws the page lines from first to last into page_lines as the picture's rows come: line by
// line, or by columns for a turned picture. False when the rows never come; stopped ends the
// drawing where it is.
bool draw_lines(PictureLines& lines, ColorPlanes* const* page_lines, int first, int last, int height,
                const PictureRowsReady& rows_ready, const std::function<bool()>& stopped)
{
    if (lines.draws_by_columns()) {
        for (int y = first; y < last; ++y)
            lines.blank_around(y, *page_lines[y]);
        lines.restart_columns();
        for (int rows = 0; rows < height;) {
            if (stopped())
                return true;
            rows = rows_ready ? std::min(height, rows + ROWS_AT_A_TIME) : height;
            if (rows_ready && !rows_ready(0, rows))
                return false;
            lines.draw_columns(rows, page_lines, first, last);
        }
        return true;
    }
    for (int y = first; y < last; ++y) {
        if (stopped())
            return true;
        if (const auto [from, to] = lines.rows_range(y); to > 0 && rows_ready && !rows_ready(from, to))
            return false;
        lines.line_planes(y, *page_lines[y]);
    }
    return true;
}

// The whole page into page_lines: its lower half on a thread of its own, each half as its rows
// come.
bool draw_page_in_halves(PageDestination& destination, const PictureLines& lines, ColorPlanes* const* page_lines,
                         int page_height, int height, const PictureRowsReady& rows_ready)
{
    std::atomic<bool> stop = false;
    const auto stopped = [&] { return stop || destination.cancelled(); };
    PictureLines upper = lines;
    const int middle = page_height / 2;
    bool lower_drawn = true;
    std::thread lower_drawing;
    try {
        lower_drawing = std::thread([&, lower = lines]() mutable {
            lower_drawn = draw_lines(lower, page_lines, middle, page_height, height, rows_ready, stopped);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the one draws it all.
        return draw_lines(upper, page_lines, 0, page_height, height, rows_ready, stopped);
    }
    const bool upper_drawn = draw_lines(upper, page_lines, 0, middle, height, rows_ready, stopped);
    if (!upper_drawn)
        stop = true;
    lower_drawing.join();
    return upper_drawn && lower_drawn;
}

}  // namespace

bool draw_picture_page(PageDestination& destination, pappl_pr_options_t* options, const uint8_t* pixels, int width,
                       int height, int depth, StoredOrientation stored, int pixels_per_inch,
                       const PictureRowsReady& rows_ready)
{
    // Grey or RGB with white at 255, the raster the driver asks for.
    const cups_cspace_t space = options->header.cupsColorSpace;
    if (static_cast<int>(options->header.cupsBitsPerPixel) != 8 * depth ||
        (space != CUPS_CSPACE_SW && space != CUPS_CSPACE_W && space != CUPS_CSPACE_SRGB && space != CUPS_CSPACE_RGB)) {
        destination.log_error("The picture's bytes a pixel do not match the page's raster.");
        return false;
    }
    const PicturePlacement placement = swaps_sides(stored) ? place_picture(*options, height, width, pixels_per_inch)
                                                           : place_picture(*options, width, height, pixels_per_inch);
    if (!placement.valid) {
        destination.log_error("Invalid media size");
        return false;
    }
    const auto page_width = static_cast<int>(options->header.cupsWidth);
    const auto page_height = static_cast<int>(options->header.cupsHeight);
    PictureLines lines(pixels, width, height, depth, placement, page_width, page_height, stored);
    std::vector<uint8_t> line(std::max<size_t>(options->header.cupsBytesPerLine,
                                               static_cast<size_t>(page_width) * static_cast<size_t>(depth)));

    if (!destination.start_job())
        return false;
    std::vector<ColorPlanes*> page_lines;
    bool printed = true;
    for (int copy = 0; printed && copy < options->copies; ++copy) {
        printed = destination.start_page();
        // A destination that holds the page's planes has them drawn in place, in any order.
        ColorPlanes* const first_planes = printed ? destination.line_to_draw(0) : nullptr;
        if (first_planes != nullptr) {
            page_lines.assign(static_cast<size_t>(page_height), nullptr);
            page_lines[0] = first_planes;
            for (int y = 1; y < page_height; ++y)
                page_lines[static_cast<size_t>(y)] = destination.line_to_draw(static_cast<unsigned>(y));
            if (std::find(page_lines.begin(), page_lines.end(), nullptr) != page_lines.end()) {
                destination.log_error("The page took no more lines.");
                destination.end_job();
                return false;
            }
            // Two threads draw a page whose drawing outlasts its decoding: a picture decoded already,
            // or one enlarged, of fewer pixels than half the dots it covers. Otherwise the decoding
            // sets the pace, which one thread keeps.
            const bool enlarged = int64_t{placement.turned_width} * placement.turned_height * 2 <
                                  int64_t{placement.width} * placement.height;
            const bool drawn = !rows_ready || enlarged
                                   ? draw_page_in_halves(destination, lines, page_lines.data(), page_height, height,
                                                         rows_ready)
                                   : draw_lines(lines, page_lines.data(), 0, page_height, height, rows_ready,
                                                [&destination] { return destination.cancelled(); });
            if (!drawn) {
                destination.end_job();
                return false;
            }
        } else {
            for (int y = 0; printed && y < page_height; ++y) {
                // A cancelled job's page is left unfinished, which the driver does not print.
                if (destination.cancelled())
                    break;
                if (const auto [from, to] = lines.rows_range(y); to > 0 && rows_ready && !rows_ready(from, to)) {
                    destination.end_job();
                    return false;
                }
                lines.line(y, line.data());
                printed = destination.write_line(static_cast<unsigned>(y), line.data());
            }
        }
        // A picture found damaged at its end is not printed either.
        if (printed && rows_ready && !destination.cancelled() && !rows_ready(0, height)) {
            destination.end_job();
            return false;
        }
        printed = printed && destination.end_page();
        if (printed)
            destination.page_printed();
    }
    return destination.end_job() && printed;
}

}  // namespace printer_app
