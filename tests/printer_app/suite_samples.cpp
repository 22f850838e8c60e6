// The sample documents the IPP suites print, written into the folder conformance.sh runs them
// from: color.jpg and gray.jpg, document-letter.pdf and document-a4.pdf, and the PWG raster samples of ipp-everywhere.test in the two
// raster types the printer takes at its resolution, 150 dpi sRGB and sGray: a page and a
// three-page document on US Letter and on A4, and the 4x6 photos, which the printer refuses
// (their rows are too narrow to print at their size).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/printer_app/documents.h"
#include "tests/support/bitmap_builder.h"

namespace {

using printer_app_tests::Picture;
using printer_app_tests::RasterColour;
using printer_app_tests::RasterPage;

struct Sample {
    const char* name;
    const char* media;
    int32_t width, height;  // at 150 dpi
    int pages;
};

constexpr Sample SAMPLES[] = {
    {"onepage-letter", "na_letter_8.5x11in", 1275, 1650, 1}, {"document-letter", "na_letter_8.5x11in", 1275, 1650, 3},
    {"onepage-a4", "iso_a4_210x297mm", 1240, 1753, 1},       {"document-a4", "iso_a4_210x297mm", 1240, 1753, 3},
    {"color.jpg-4x6", "na_index-4x6_4x6in", 600, 900, 1},     {"gray.jpg-4x6", "na_index-4x6_4x6in", 600, 900, 1},
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const Picture photo = printer_app_tests::picture_with_marked_edges(640, 480);
    printer_app_tests::write_jpeg(folder + "/color.jpg", photo);
    printer_app_tests::write_jpeg(folder + "/gray.jpg", printer_app_tests::grey_of(photo));

    // The PDF documents, three pages each.
    const printer_app_tests::PdfPage letter{612, 792}, a4{595, 842};
    printer_app_tests::write_pdf(folder + "/document-letter.pdf", {letter, letter, letter});
    printer_app_tests::write_pdf(folder + "/document-a4.pdf", {a4, a4, a4});

    const std::string raster_folder = folder + "/pwg-raster-samples-150dpi";
    mkdir(raster_folder.c_str(), 0755);
    for (const auto& [type, colour] : {std::pair{"srgb-8", RasterColour::SRGB}, std::pair{"sgray-8", RasterColour::SGRAY}}) {
        const std::string type_folder = raster_folder + "/" + type;
        mkdir(type_folder.c_str(), 0755);
        for (const Sample& sample : SAMPLES) {
            std::vector<RasterPage> pages;
            for (int page = 0; page < sample.pages; ++page)
                pages.push_back({printer_app_tests::picture_with_marked_edges(sample.width, sample.height), colour, sample.media});
            printer_app_tests::write_pwg_raster(type_folder + "/" + sample.name + "-" + type + "-150dpi.pwg", pages, 150);
        }
    }
    return 0;
}
