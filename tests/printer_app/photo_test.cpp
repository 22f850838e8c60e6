#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/printer_app/documents.h"
#include "tests/support/application_server.h"
#include "tests/support/exif_data.h"

// Photos as phones and print shops save them, printed through a real server: stored as the
// camera saw them with an EXIF orientation to be seen by, and in CMYK.

namespace {

using namespace printer_app_tests;
using test_support::write_file;

// The picture turned a quarter clockwise.
Picture turned_clockwise(const Picture& picture)
{
    Picture turned{picture.height(), std::vector<std::vector<Pixel>>(static_cast<size_t>(picture.width))};
    for (int32_t x = 0; x < picture.width; ++x)
        for (int32_t y = picture.height() - 1; y >= 0; --y)
            turned.rows[static_cast<size_t>(x)].push_back(picture.rows[static_cast<size_t>(y)][static_cast<size_t>(x)]);
    return turned;
}

Picture mirrored(Picture picture)
{
    for (std::vector<Pixel>& row : picture.rows)
        std::reverse(row.begin(), row.end());
    return picture;
}

// Where each edge of picture_with_marked_edges came out on a printed page.
struct Marks {
    MarkExtent top, bottom, left, right;
};

Marks marks_of(const std::vector<uint8_t>& stream)
{
    const Picture page = picture_of_stream(stream);
    return {extent_of(page, {255, 0, 0}), extent_of(page, {0, 0, 255}), extent_of(page, {0, 255, 0}),
            extent_of(page, {0, 0, 0})};
}

// Each mark where the reference's is, to a few dots (JPEG's losses and the scaling's rounding).
testing::AssertionResult same_marks(const Marks& reference, const Marks& printed)
{
    const std::pair<const char*, MarkExtent Marks::*> edges[] = {
        {"top", &Marks::top}, {"bottom", &Marks::bottom}, {"left", &Marks::left}, {"right", &Marks::right}};
    for (const auto& [name, edge] : edges) {
        const MarkExtent& want = reference.*edge;
        const MarkExtent& got = printed.*edge;
        if (!got.found())
            return testing::AssertionFailure() << "no " << name << " edge printed";
        const int32_t off = std::max({std::abs(want.left - got.left), std::abs(want.right - got.right),
                                      std::abs(want.top - got.top), std::abs(want.bottom - got.bottom)});
        if (off > 4)
            return testing::AssertionFailure() << "the " << name << " edge printed at " << got.left << "," << got.top
                                               << " to " << got.right << "," << got.bottom << ", not at " << want.left
                                               << "," << want.top << " to " << want.right << "," << want.bottom;
    }
    return testing::AssertionSuccess();
}

// A document for the printer, with the job's options.
struct Document {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<std::string> options = {};
};

// Each document submitted to a server of its own, which prints them whole; the stream of each.
std::vector<std::vector<uint8_t>> streams_printed(const std::vector<Document>& documents)
{
    ApplicationServer server;
    SocketPrinter printer;
    server.add_printer(printer.uri());
    for (const Document& document : documents) {
        write_file(server.scratch() / document.name, document.bytes);
        const IppAnswer ended = server.wait_for_job_end(server.submit(server.scratch() / document.name, document.options));
        EXPECT_EQ(ended["job-state"], "completed") << document.name << ": " << ended["job-state-message"];
    }
    std::vector<std::vector<uint8_t>> streams = printer.wait_for_jobs(documents.size());
    EXPECT_EQ(streams.size(), documents.size());
    streams.resize(documents.size());
    return streams;
}

TEST(Photos, EveryExifOrientationPrintsThePictureAsItIsSeenInJpegAndPng)
{
    // Seen upright the photo is portrait; each way a camera stores it, and the tag it writes to
    // say so: the stored picture is the upright one turned clockwise by quarters, then mirrored.
    const Picture upright = picture_with_marked_edges(480, 640);
    const struct {
        uint16_t tag;
        int quarters;
        bool mirror;
    } stored_as[] = {{1, 0, false}, {2, 0, true}, {3, 2, false}, {4, 2, true},
                     {5, 1, true},  {6, 3, false}, {7, 3, true}, {8, 1, false}};
    std::vector<Document> documents = {{"upright.jpg", jpeg_of(upright)}, {"upright.png", png_of(upright)}};
    for (const auto& stored : stored_as) {
        Picture picture = upright;
        for (int quarter = 0; quarter < stored.quarters; ++quarter)
            picture = turned_clockwise(picture);
        if (stored.mirror)
            picture = mirrored(picture);
        // Both byte orders of EXIF data, each in both formats.
        const std::vector<uint8_t> exif = test_support::exif_with_orientation(stored.tag, stored.tag % 2 == 0);
        const std::string name = "tag-" + std::to_string(stored.tag);
        documents.push_back({name + ".jpg", test_support::with_exif_segment(jpeg_of(picture), exif)});
        documents.push_back({name + ".png", test_support::with_exif_chunk(png_of(picture), exif)});
    }
    const std::vector<std::vector<uint8_t>> jobs = streams_printed(documents);
    const Marks jpeg_reference = marks_of(jobs[0]), png_reference = marks_of(jobs[1]);
    // The upright portrait photo fills the portrait page's length, its top at the top.
    EXPECT_GT(jpeg_reference.left.height(), 1300);
    EXPECT_LT(jpeg_reference.top.bottom, jpeg_reference.bottom.top);
    EXPECT_LT(jpeg_reference.left.right, jpeg_reference.right.left);
    for (size_t k = 2; k < documents.size(); ++k)
        EXPECT_TRUE(same_marks(k % 2 == 0 ? jpeg_reference : png_reference, marks_of(jobs[k]))) << documents[k].name;
}

TEST(Photos, CmykAndYcckJpegsPrintInTheirColours)
{
    const Picture picture = picture_with_marked_edges(480, 640);
    const struct {
        const char* file;
        JpegColours colours;
        const char* colour_mode;
    } cases[] = {
        {"rgb.jpg", JpegColours::RGB, "color"},
        {"cmyk-adobe.jpg", JpegColours::CMYK_ADOBE, "color"},
        {"ycck-adobe.jpg", JpegColours::YCCK_ADOBE, "color"},
        {"cmyk-plain.jpg", JpegColours::CMYK_PLAIN, "color"},
        {"cmyk-grey.jpg", JpegColours::CMYK_ADOBE, "monochrome"},
    };
    std::vector<Document> documents;
    for (const auto& jpeg_case : cases) {
        std::vector<uint8_t> bytes = jpeg_of(picture, {.colours = jpeg_case.colours});
        // Without Adobe's marker the file has none at its start, and is told a JPEG by its EXIF.
        if (jpeg_case.colours == JpegColours::CMYK_PLAIN)
            bytes = test_support::with_exif_segment(bytes, test_support::exif_with_orientation(1, true));
        documents.push_back({jpeg_case.file, bytes, {std::string("print-color-mode=") + jpeg_case.colour_mode}});
    }
    const std::vector<std::vector<uint8_t>> jobs = streams_printed(documents);
    const Marks reference = marks_of(jobs[0]);
    for (size_t k = 1; k + 1 < std::size(cases); ++k)
        EXPECT_TRUE(same_marks(reference, marks_of(jobs[k]))) << cases[k].file;
    // In grey, the red top is the grey of red, the black edge black, the middle paper white.
    const Picture grey = picture_of_stream(jobs.back());
    ASSERT_EQ(grey.height(), 1650);
    const Pixel& red_top = grey.rows[static_cast<size_t>(reference.top.top + 2)][637];
    const Pixel& black_right = grey.rows[825][static_cast<size_t>(reference.right.right - 2)];
    const Pixel& middle = grey.rows[825][637];
    EXPECT_NEAR(red_top.red, 76, 12);
    EXPECT_TRUE(red_top.red == red_top.green && red_top.green == red_top.blue);
    EXPECT_LT(black_right.red, 20);
    EXPECT_GT(middle.red, 245);
}

}  // namespace
