#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bitmap_builder.h"

// Documents of each format the application takes, written from pictures, and the printer
// streams it sends read back as pages and pictures.

namespace printer_app_tests {

using test_support::Picture;
using test_support::Pixel;

// The raster types the printer takes, and three it does not: 1 bit a pixel (black where the red
// sample is below half), 16 bits a sample, and the inks of CMYK.
enum class RasterColour { SRGB, SGRAY, BLACK_1, SGRAY_16, CMYK_8 };

struct RasterPage {
    Picture picture;
    RasterColour colour;
    const char* media = "na_letter_8.5x11in";  // the PWG media name its header gives
};

// Pages as PWG raster at dots_per_inch, each page as tall as its picture. The grey types keep
// the red sample. cut_after, when not 0, ends the file after that many bytes.
void write_pwg_raster(const std::string& path, const std::vector<RasterPage>& pages, int dots_per_inch,
                      size_t cut_after = 0);
void write_pwg_raster(const std::string& path, const std::vector<Picture>& pages, int dots_per_inch,
                      RasterColour colour, size_t cut_after = 0);
// The same as Apple raster (URF), sRGB or sGray only.
void write_apple_raster(const std::string& path, const std::vector<Picture>& pages, int dots_per_inch,
                        RasterColour colour);
// The colours a JPEG stores: red, green and blue; or the inks of a print shop's CMYK, as Adobe's
// software writes them (inverted, with its marker), stored as YCCK the same way, or plain.
enum class JpegColours { RGB, CMYK_ADOBE, YCCK_ADOBE, CMYK_PLAIN };

// How a picture is made a JPEG: its scans, the luma's sampling (1: 4:4:4, 2: 4:2:0; with
// every_component_full, the chroma at full size too, the most coefficients), its quality and
// its colours.
struct JpegEncoding {
    bool progressive = false;
    int luma_sampling = 2;
    bool every_component_full = false;
    int quality = 95;
    JpegColours colours = JpegColours::RGB;
};
std::vector<uint8_t> jpeg_of(const Picture& picture, const JpegEncoding& encoding = {});
void write_jpeg(const std::string& path, const Picture& picture);
std::vector<uint8_t> png_of(const Picture& picture);
void write_png(const std::string& path, const Picture& picture);

// A PDF page, written by hand: its size in points, its /Rotate, and what is drawn on it: a band
// of red along its top and of blue along its bottom (a tenth of its height each) and a square
// of its own colour in its middle, a third of its shorter side.
struct PdfPage {
    double width = 612, height = 792;
    int rotate = 0;
    Pixel colour{0, 160, 0};
    // Instead, the whole page filled with a pattern of cells a hundredth of a point wide: billions
    // of them, which take the library minutes to draw.
    bool endless_pattern = false;
};
std::vector<uint8_t> pdf_of(const std::vector<PdfPage>& pages);
void write_pdf(const std::string& path, const std::vector<PdfPage>& pages);

// A picture with its edges marked, over white: a band of red along the top, of blue along the
// bottom, of green down the left and of black down the right.
Picture picture_with_marked_edges(int32_t width, int32_t height);

// Where a mark's colour came out on a printed page: the smallest box around every dot near it.
struct MarkExtent {
    int32_t left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
    bool found() const { return right >= 0; }
    int32_t width() const { return right - left + 1; }
    int32_t height() const { return bottom - top + 1; }
};
MarkExtent extent_of(const Picture& page, Pixel mark);

// The picture a grey page carries: each pixel's red sample in all three.
Picture grey_of(const Picture& picture);

// A job's bytes split into the complete page streams they hold, and what is left over (a page
// that is not complete) after them.
struct PageStreams {
    std::vector<std::vector<uint8_t>> pages;
    std::vector<uint8_t> rest;
};
PageStreams split_pages(const std::vector<uint8_t>& bytes);

// The picture a page stream carries, top row first, as the bitmap showed it.
Picture picture_of_stream(const std::vector<uint8_t>& page);

// The stream `voltena` sends for the picture saved as a bottom-up 24-bit BMP, from the built
// program with its printer writing to a file.
std::vector<uint8_t> voltena_stream_of(const Picture& picture);

}  // namespace printer_app_tests
