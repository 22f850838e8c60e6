#pragma once

#include <pappl/pappl.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "printer_app/page/picture_page.h"

namespace printer_app {

// What decoding a picture asks of the job it prints for: a PAPPL job (image_document.cpp), or
// a checker that stands in for one.
class PictureJob {
public:
    virtual ~PictureJob() = default;
    // The job's print options for a picture in colour or grey, kept by the job; null if none.
    virtual pappl_pr_options_t* print_options(bool colour) = 0;
    // The system's limits on images: the widest and tallest, in pixels, and the most bytes.
    virtual void image_limits(int& max_width, int& max_height, size_t& max_bytes) = 0;
    // The document is not printed: the job's message and reason say why.
    virtual void refuse(pappl_jreason_t reason, const std::string& message) = 0;
    virtual void log_debug(const std::string& message) = 0;
    // The page, once the options are settled.
    virtual PageDestination& page() = 0;
};

// A JPEG or PNG picture from file, decoded and placed on a page of its own (picture_page.h).
// A damaged or cut file is refused before the page is finished (the JPEG library only warns
// about a cut file and would print it grey to the bottom), a picture sent without an
// orientation is turned to the page's shape, and a picture whose header claims more than
// DOCUMENT_MEMORY_LIMIT (document_memory.h) is refused before anything is decoded.
bool print_jpeg_picture(PictureJob& job, std::FILE* file);
bool print_png_picture(PictureJob& job, std::FILE* file);

}  // namespace printer_app
