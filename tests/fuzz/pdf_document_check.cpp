// The PDF renderer (printer_app/documents/pdf_rendering.h) on any document, each of its first pages drawn
// onto a page the input's first PAGE_BYTES choose (size, resolution, colour, print-scaling,
// orientation, margins):
// - a page that is drawn hands over exactly the page's lines, each exactly a line's bytes (the
//   sanitizers watch both), and one refused hands over none, with a reason;
// - no page is rendered past the document memory limit: the library's allocations are held
//   to it by the fuzzer's malloc limit.
#include <cstring>
#include <string>
#include <vector>

#include "printer_app/documents/pdf_rendering.h"
#include "tests/fuzz/document_check.h"

namespace {

constexpr size_t PAGE_BYTES = 3;
constexpr int PAGES_DRAWN = 3;

}  // namespace

std::string check_document_input(const uint8_t* data, size_t size)
{
    if (size < PAGE_BYTES)
        return {};
    static constexpr pappl_scaling_t SCALINGS[] = {PAPPL_SCALING_AUTO, PAPPL_SCALING_AUTO_FIT, PAPPL_SCALING_FIT,
                                                   PAPPL_SCALING_FILL, PAPPL_SCALING_NONE};
    static constexpr ipp_orient_t ORIENTATIONS[] = {IPP_ORIENT_NONE, IPP_ORIENT_PORTRAIT, IPP_ORIENT_LANDSCAPE,
                                                    IPP_ORIENT_REVERSE_LANDSCAPE, IPP_ORIENT_REVERSE_PORTRAIT};
    pappl_pr_options_t options{};
    // Small pages, so that each input renders quickly: up to 2 by 3 inches.
    const int dpi = (data[0] & 1) != 0 ? 75 : 150;
    const bool colour = (data[0] & 2) != 0;
    options.header.cupsWidth = 1 + static_cast<unsigned>(data[1]) * static_cast<unsigned>(dpi) / 128;
    options.header.cupsHeight = 1 + static_cast<unsigned>(data[2]) * static_cast<unsigned>(dpi) * 3 / 256;
    options.header.cupsBitsPerColor = 8;
    options.header.cupsBitsPerPixel = colour ? 24 : 8;
    options.header.cupsBytesPerLine = options.header.cupsWidth * (colour ? 3 : 1);
    options.header.cupsColorSpace = colour ? CUPS_CSPACE_SRGB : CUPS_CSPACE_SW;
    options.printer_resolution[0] = options.printer_resolution[1] = dpi;
    options.print_scaling = SCALINGS[(data[0] >> 2) % 5];
    options.orientation_requested = ORIENTATIONS[(data[0] >> 2) / 5 % 5];
    const int margin = (data[0] >> 7) * 200;  // hundredths of a millimetre
    options.media.left_margin = options.media.right_margin = margin;
    options.media.top_margin = options.media.bottom_margin = margin;

    std::string error;
    const std::unique_ptr<printer_app::PdfDocument> document = printer_app::PdfDocument::load(
        reinterpret_cast<const char*>(data + PAGE_BYTES), size - PAGE_BYTES, error);
    if (!document)
        return error.empty() ? "a document refused without a reason" : std::string();
    const size_t length = options.header.cupsBytesPerLine;
    for (int number = 1; number <= std::min(document->pages(), PAGES_DRAWN); ++number) {
        unsigned lines = 0;
        std::vector<uint8_t> copy(length);
        const std::string refusal = document->draw_page(number, options, [&](const uint8_t* line) {
            std::memcpy(copy.data(), line, length);
            ++lines;
            return true;
        });
        if (refusal.empty() && lines != options.header.cupsHeight)
            return "page " + std::to_string(number) + " drawn with " + std::to_string(lines) + " of its " +
                   std::to_string(options.header.cupsHeight) + " lines";
        if (!refusal.empty() && lines != 0)
            return "page " + std::to_string(number) + " refused (" + refusal + ") after " + std::to_string(lines) +
                   " lines";
    }
    return {};
}
