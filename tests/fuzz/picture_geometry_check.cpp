// The picture's place on its page and its lines (printer_app/page/picture_page.h) for any picture
// size, page, resolution, margins, print-scaling and orientation the input's bytes choose, and
// the way it is stored (the EXIF orientation) that a 13th byte chooses:
// - a valid placement has a size, and its turned size is the picture's, turned or not;
// - picture_eighths is 1 to 8, and below 8 the picture at that size still has a pixel for
//   every dot it covers;
// - every line of the page is drawn from inside the picture into exactly a line's bytes (the
//   sanitizers watch both buffers, each exactly its size), and the rows a line needs are none
//   outside the picture, never more than it has, and never fewer for a later line when neither
//   stored nor placed turned.
#include <cstring>
#include <vector>

#include "printer_app/page/picture_page.h"
#include "tests/fuzz/document_check.h"

namespace {

constexpr size_t CHOICE_BYTES = 12;

int number(const uint8_t* data, size_t at)
{
    return data[at] << 8 | data[at + 1];
}

}  // namespace

std::string check_document_input(const uint8_t* data, size_t size)
{
    if (size < CHOICE_BYTES)
        return {};
    const int width = 1 + number(data, 0) % 2048;
    const int height = 1 + number(data, 2) % 2048;
    const int depth = (data[4] & 1) != 0 ? 3 : 1;
    static constexpr pappl_scaling_t SCALINGS[] = {PAPPL_SCALING_AUTO, PAPPL_SCALING_AUTO_FIT, PAPPL_SCALING_FIT,
                                                   PAPPL_SCALING_FILL, PAPPL_SCALING_NONE};
    static constexpr ipp_orient_t ORIENTATIONS[] = {IPP_ORIENT_NONE, IPP_ORIENT_PORTRAIT, IPP_ORIENT_LANDSCAPE,
                                                    IPP_ORIENT_REVERSE_LANDSCAPE, IPP_ORIENT_REVERSE_PORTRAIT};
    pappl_pr_options_t options{};
    options.header.cupsWidth = 1 + static_cast<unsigned>(number(data, 5) % 1300);
    options.header.cupsHeight = 1 + static_cast<unsigned>(number(data, 7) % 1800);
    options.printer_resolution[0] = options.printer_resolution[1] = (data[9] % 3 + 1) * 75;
    options.print_scaling = SCALINGS[(data[9] / 3) % 5];
    options.orientation_requested = ORIENTATIONS[data[10] % 5];
    const int margin = (data[10] / 5 % 6) * 300;  // hundredths of a millimetre, to more than a small page
    options.media.left_margin = options.media.right_margin = margin;
    options.media.top_margin = options.media.bottom_margin = margin;
    const int pixels_per_inch = data[11] % 4 == 0 ? 0 : data[11] * 5;
    const auto stored =
        size > CHOICE_BYTES ? static_cast<printer_app::StoredOrientation>(1 + data[12] % 8) : printer_app::StoredOrientation::TOP_LEFT;
    // The picture seen upright is what is placed.
    const int upright_width = printer_app::swaps_sides(stored) ? height : width;
    const int upright_height = printer_app::swaps_sides(stored) ? width : height;
    if (uint64_t{static_cast<unsigned>(width)} * static_cast<unsigned>(height) > 1u << 20)
        return {};

    pappl_pr_options_t scaled = options;
    const int eighths = printer_app::picture_eighths(scaled, upright_width, upright_height, pixels_per_inch);
    if (eighths < 1 || eighths > 8)
        return "picture_eighths gave " + std::to_string(eighths);

    pappl_pr_options_t settled = options;
    const printer_app::PicturePlacement placement = printer_app::place_picture(settled, upright_width, upright_height,
                                                                                    pixels_per_inch);
    if (placement.valid) {
        if (placement.width <= 0 || placement.height <= 0)
            return "a valid placement without a size";
        const bool turned =
            placement.orientation == IPP_ORIENT_LANDSCAPE || placement.orientation == IPP_ORIENT_REVERSE_LANDSCAPE;
        if (placement.turned_width != (turned ? upright_height : upright_width) ||
            placement.turned_height != (turned ? upright_width : upright_height))
            return "the turned size is not the picture's";
        if (eighths < 8) {
            const int64_t across = (int64_t{placement.turned_width} * eighths + 7) / 8;
            const int64_t down = (int64_t{placement.turned_height} * eighths + 7) / 8;
            if (across < placement.width || down < placement.height)
                return "decoded at " + std::to_string(eighths) + "/8 the picture has fewer pixels than dots";
        }
    }

    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(depth));
    for (size_t k = 0; k < pixels.size(); ++k)
        pixels[k] = static_cast<uint8_t>(k * 131);
    const auto page_width = static_cast<int>(options.header.cupsWidth);
    const auto page_height = static_cast<int>(options.header.cupsHeight);
    printer_app::PictureLines lines(pixels.data(), width, height, depth, placement, page_width, page_height, stored);
    std::vector<uint8_t> line(static_cast<size_t>(page_width) * static_cast<size_t>(depth));
    int needed_before = 0;
    for (int y = 0; y < page_height; ++y) {
        const int needed = lines.rows_needed(y);
        if (needed < 0 || needed > height)
            return "line " + std::to_string(y) + " needs " + std::to_string(needed) + " rows";
        const bool inside = placement.valid && y >= placement.top && y < placement.top + placement.height;
        if (!inside && needed != 0)
            return "line " + std::to_string(y) + ", outside the picture, needs its rows";
        const bool unturned = placement.orientation == IPP_ORIENT_PORTRAIT && !printer_app::swaps_sides(stored);
        if (inside && unturned && needed < needed_before)
            return "line " + std::to_string(y) + " needs fewer rows than the line before";
        needed_before = std::max(needed_before, needed);
        lines.line(y, line.data());
    }
    return {};
}
