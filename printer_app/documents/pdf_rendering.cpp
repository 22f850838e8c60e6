#include "printer_app/documents/pdf_rendering.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "printer_app/documents/document_memory.h"
#include "printer_app/page/picture_page.h"

namespace printer_app {

namespace {

// The largest page side PDF allows, in points: 200 inches.
constexpr double LONGEST_PAGE_SIDE = 14400;

// Poppler's messages reach one function for the whole process; each thread keeps its own, so
// that a document's reasons are its own. The last error is the one that gave up (a damaged
// file's "Couldn't read xref table" comes after the faults that led to it).
thread_local std::string t_last_error;

void keep_library_error(const std::string& message, void*)
{
    // "poppler/CATEGORY(POSITION): TEXT": the text is what a person can act on; warnings and
    // features Poppler leaves out do not stop a document.
    if (message.find("warning") != std::string::npos || message.find("unimplemented") != std::string::npos)
        return;
    const size_t colon = message.find(": ");
    t_last_error = colon == std::string::npos ? message : message.substr(colon + 2);
    while (!t_last_error.empty() && (t_last_error.back() == '\n' || t_last_error.back() == '.'))
        t_last_error.pop_back();
}

void listen_to_library()
{
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(keep_library_error, nullptr); });
    t_last_error.clear();
}

std::string library_reason(const char* otherwise)
{
    return t_last_error.empty() ? std::string(otherwise) : t_last_error;
}

bool turned(ipp_orient_t orientation)
{
    return orientation == IPP_ORIENT_LANDSCAPE || orientation == IPP_ORIENT_REVERSE_LANDSCAPE;
}

}  // namespace

std::unique_ptr<PdfDocument> PdfDocument::load(const char* data, size_t size, std::string& error)
{
    listen_to_library();
    if (size > static_cast<size_t>(INT32_MAX)) {
        error = "The file is too large";
        return nullptr;
    }
    poppler::document* document = poppler::document::load_from_raw_data(data, static_cast<int>(size));
    if (document == nullptr) {
        error = library_reason("Poppler cannot read it");
        return nullptr;
    }
    if (document->is_locked()) {
        delete document;
        error = "It is protected by a password";
        return nullptr;
    }
    return std::unique_ptr<PdfDocument>(new PdfDocument(document));
}

PdfDocument::~PdfDocument()
{
    delete document_;
}

int PdfDocument::pages() const
{
    return document_->pages();
}

std::string PdfDocument::draw_page(int number, const pappl_pr_options_t& options,
                                   const std::function<bool(const uint8_t* line)>& line) const
{
    listen_to_library();
    const std::string page_name = "Page " + std::to_string(number);
    const cups_page_header2_t& header = options.header;
    const int depth = header.cupsBitsPerPixel == 24 ? 3 : header.cupsBitsPerPixel == 8 ? 1 : 0;
    const int dpi = options.printer_resolution[0];
    if (depth == 0 || header.cupsBitsPerColor != 8 || dpi <= 0 || dpi != options.printer_resolution[1])
        return "The page's raster is not 8-bit sGray or sRGB at one resolution";
    const std::unique_ptr<poppler::page> page(document_->create_page(number - 1));
    if (!page)
        return page_name + " cannot be read: " + library_reason("it is not in the document");

    // The page's size in points as it is shown, its own rotation applied.
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    const bool sideways = page->orientation() == poppler::page::landscape ||
                          page->orientation() == poppler::page::seascape;
    const double across = sideways ? box.height() : box.width();
    const double down = sideways ? box.width() : box.height();
    if (!(across >= 1 && down >= 1 && across <= LONGEST_PAGE_SIDE && down <= LONGEST_PAGE_SIDE))
        return page_name + " has no size a page can have (" + std::to_string(across) + "x" + std::to_string(down) +
               " points)";

    // Placed as a picture of the page's size at the job's resolution, then rendered at the size
    // it takes on the page, so that nothing is scaled twice.
    pappl_pr_options_t settled = options;
    const auto width = static_cast<int>(std::lround(across * dpi / 72));
    const auto height = static_cast<int>(std::lround(down * dpi / 72));
    PicturePlacement placement = place_picture(settled, std::max(width, 1), std::max(height, 1), dpi);
    if (!placement.valid)
        return "Invalid media size";
    const bool turn = turned(placement.orientation);
    const int render_width = turn ? placement.height : placement.width;
    const int render_height = turn ? placement.width : placement.height;
    const size_t needed = pdf_page_memory(static_cast<size_t>(render_width), static_cast<size_t>(render_height),
                                          static_cast<size_t>(depth));
    if (needed > DOCUMENT_MEMORY_LIMIT)
        return over_memory_limit_message(page_name + " of the PDF document at " + std::to_string(render_width) + "x" +
                                             std::to_string(render_height) + " dots",
                                         needed);

    poppler::page_renderer renderer;
    renderer.set_image_format(depth == 3 ? poppler::image::format_rgb24 : poppler::image::format_gray8);
    renderer.set_render_hint(poppler::page_renderer::antialiasing);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
    const double resolution = 72.0 * render_width / across;
    const poppler::image image = renderer.render_page(page.get(), resolution, resolution);
    if (!image.is_valid() || image.width() <= 0 || image.height() <= 0)
        return page_name + " cannot be drawn: " + library_reason("Poppler drew nothing");

    // The rendered page as a picture, packed, turned and placed as it lies on the page.
    const int bytes_per_row = image.bytes_per_row();
    const size_t row_length = static_cast<size_t>(image.width()) * static_cast<size_t>(depth);
    std::vector<uint8_t> pixels(row_length * static_cast<size_t>(image.height()));
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(pixels.data() + row_length * static_cast<size_t>(y),
                    image.const_data() + static_cast<std::ptrdiff_t>(bytes_per_row) * y, row_length);
    placement.turned_width = turn ? image.height() : image.width();
    placement.turned_height = turn ? image.width() : image.height();
    const auto page_width = static_cast<int>(header.cupsWidth);
    const auto page_height = static_cast<int>(header.cupsHeight);
    PictureLines lines(pixels.data(), image.width(), image.height(), depth, placement, page_width, page_height);
    std::vector<uint8_t> out(std::max<size_t>(header.cupsBytesPerLine,
                                              static_cast<size_t>(page_width) * static_cast<size_t>(depth)));
    for (int y = 0; y < page_height; ++y) {
        lines.line(y, out.data());
        if (!line(out.data()))
            break;
    }
    return {};
}

}  // namespace printer_app
