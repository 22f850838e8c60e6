#pragma once

#include <pappl/pappl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace poppler {
class document;
}

namespace printer_app {

// A PDF document read by Poppler, each of its pages drawn onto a page of the printer's raster:
// rendered at the job's resolution, then fitted and turned to the page by the rules for
// pictures (picture_page.h), each page's own shape deciding its turn when the job names no
// orientation. Poppler's own words say why a document or a page could not be read.
class PdfDocument {
public:
    // The document in data (which must outlive it), or null with the library's reason in error.
    static std::unique_ptr<PdfDocument> load(const char* data, size_t size, std::string& error);
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    int pages() const;

    // Draws page number (from 1) onto a page of options' raster (sGray or sRGB, 8 bits) and
    // hands each of its lines, top first, to line. The page's size in dots is bounded by the
    // document memory limit before it is rendered. Empty when the page was drawn whole,
    // otherwise why not, with no line handed over; false from line stops the drawing.
    std::string draw_page(int number, const pappl_pr_options_t& options,
                          const std::function<bool(const uint8_t* line)>& line) const;

private:
    explicit PdfDocument(poppler::document* document) : document_(document) {}
    poppler::document* document_;
};

}  // namespace printer_app
