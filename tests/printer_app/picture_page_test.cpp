#include <gtest/gtest.h>

#include <cups/raster.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// After cstdio: the JPEG library's header uses FILE without including it.
#include <jpeglib.h>

#include "printer_app/documents/picture_decoding.h"
#include "printer_app/page/picture_page.h"
#include "printer_app/page/printer_geometry.h"
#include "tests/printer_app/documents.h"

// Pictures on the page: where PAPPL's rules put them, and the dots drawn there.

namespace {

using printer_app::PictureLines;
using printer_app::PicturePlacement;

// A US Letter page at 150 dpi with the printer's quarter-inch margins, as PAPPL gives it.
pappl_pr_options_t letter_page(pappl_scaling_t scaling, ipp_orient_t orientation, int depth = 3)
{
    pappl_pr_options_t options{};
    cupsRasterInitPWGHeader(&options.header, pwgMediaForPWG("na_letter_8.5x11in"), depth == 1 ? "sgray_8" : "srgb_8",
                            150, 150, "one-sided", nullptr);
    options.printer_resolution[0] = options.printer_resolution[1] = 150;
    options.media.left_margin = options.media.right_margin = printer_app::PAGE_MARGIN;
    options.media.top_margin = options.media.bottom_margin = printer_app::PAGE_MARGIN;
    options.print_scaling = scaling;
    options.orientation_requested = orientation;
    options.copies = 1;
    return options;
}

struct PlacementCase {
    const char* name;
    pappl_scaling_t scaling;
    ipp_orient_t orientation;
    int width, height, pixels_per_inch;
    PicturePlacement expected;  // left, top, width, height, turned width and height, orientation
};

TEST(PicturePlacement, FollowsPapplsRulesForPictures)
{
    // The box inside the margins: from 37 across and down, 1200 dots wide and 1575 long.
    const PlacementCase cases[] = {
        {"portrait fitted to the length", PAPPL_SCALING_FIT, IPP_ORIENT_NONE, 480, 640, 0,
         {46, 37, 1181, 1575, 480, 640, IPP_ORIENT_PORTRAIT, true}},
        {"landscape turned when no orientation is asked", PAPPL_SCALING_FIT, IPP_ORIENT_NONE, 640, 480, 0,
         {46, 37, 1181, 1575, 480, 640, IPP_ORIENT_LANDSCAPE, true}},
        {"landscape left as asked, fitted across", PAPPL_SCALING_FIT, IPP_ORIENT_PORTRAIT, 640, 480, 0,
         {37, 374, 1200, 900, 640, 480, IPP_ORIENT_PORTRAIT, true}},
        {"auto at its own 75 ppi, where it fits", PAPPL_SCALING_AUTO, IPP_ORIENT_PORTRAIT, 300, 150, 75,
         {337, 674, 600, 300, 300, 150, IPP_ORIENT_PORTRAIT, true}},
        {"auto fitted without a resolution", PAPPL_SCALING_AUTO, IPP_ORIENT_PORTRAIT, 300, 150, 0,
         {37, 524, 1200, 600, 300, 150, IPP_ORIENT_PORTRAIT, true}},
        {"none at 200 ppi without a resolution", PAPPL_SCALING_NONE, IPP_ORIENT_PORTRAIT, 400, 200, 0,
         {487, 749, 300, 150, 400, 200, IPP_ORIENT_PORTRAIT, true}},
        {"fill covers the whole page, its sides cut", PAPPL_SCALING_FILL, IPP_ORIENT_PORTRAIT, 100, 100, 0,
         {-187, 0, 1650, 1650, 100, 100, IPP_ORIENT_PORTRAIT, true}},
    };
    for (const PlacementCase& placement_case : cases) {
        pappl_pr_options_t options = letter_page(placement_case.scaling, placement_case.orientation);
        const PicturePlacement got = printer_app::place_picture(options, placement_case.width, placement_case.height,
                                                                placement_case.pixels_per_inch);
        const PicturePlacement& want = placement_case.expected;
        EXPECT_TRUE(got.valid) << placement_case.name;
        EXPECT_EQ(got.left, want.left) << placement_case.name;
        EXPECT_EQ(got.top, want.top) << placement_case.name;
        EXPECT_EQ(got.width, want.width) << placement_case.name;
        EXPECT_EQ(got.height, want.height) << placement_case.name;
        EXPECT_EQ(got.turned_width, want.turned_width) << placement_case.name;
        EXPECT_EQ(got.orientation, want.orientation) << placement_case.name;
        EXPECT_EQ(options.orientation_requested, IPP_ORIENT_PORTRAIT) << placement_case.name << ": the page goes upright";
    }
}

TEST(PicturePlacement, APictureLargerThanItsPlaceIsDecodedAtTheEighthsThatStillFillIt)
{
    // A 12-megapixel landscape photo on Letter: turned, it covers 1181 x 1575 dots, which half
    // its pixels still fill (1512 x 2016) and three eighths do not (1134 across).
    pappl_pr_options_t photo = letter_page(PAPPL_SCALING_AUTO, IPP_ORIENT_NONE);
    EXPECT_EQ(printer_app::picture_eighths(photo, 4032, 3024, 0), 4);
    EXPECT_EQ(photo.orientation_requested, IPP_ORIENT_LANDSCAPE) << "settled as the whole picture would be";
    EXPECT_EQ(photo.print_scaling, PAPPL_SCALING_FIT);

    pappl_pr_options_t small = letter_page(PAPPL_SCALING_FIT, IPP_ORIENT_NONE);
    EXPECT_EQ(printer_app::picture_eighths(small, 640, 480, 0), 8);
    EXPECT_EQ(small.orientation_requested, IPP_ORIENT_NONE) << "left as it was";
    // At its own resolution each pixel is a dot at least.
    pappl_pr_options_t own_size = letter_page(PAPPL_SCALING_NONE, IPP_ORIENT_PORTRAIT);
    EXPECT_EQ(printer_app::picture_eighths(own_size, 3000, 3000, 600), 8);
}

// A grey picture whose pixel (x, y) is value(x, y).
std::vector<uint8_t> grey_picture(int width, int height, uint8_t (*value)(int, int))
{
    std::vector<uint8_t> pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels.push_back(value(x, y));
    return pixels;
}

uint8_t pattern(int x, int y)
{
    return static_cast<uint8_t>((x * 37 + y * 91) % 251);
}

std::vector<uint8_t> page_line(PictureLines& lines, int y, int page_width, int depth = 1)
{
    std::vector<uint8_t> line(static_cast<size_t>(page_width * depth));
    lines.line(y, line.data());
    return line;
}

TEST(PictureLines, AtItsOwnSizeAPictureIsCopiedWithWhiteAround)
{
    const std::vector<uint8_t> pixels = grey_picture(5, 3, pattern);
    const PicturePlacement placement{2, 1, 5, 3, 5, 3, IPP_ORIENT_PORTRAIT, true};
    PictureLines lines(pixels.data(), 5, 3, 1, placement, 9, 6);
    EXPECT_EQ(page_line(lines, 0, 9), std::vector<uint8_t>(9, 255));
    for (int y = 0; y < 3; ++y) {
        const std::vector<uint8_t> line = page_line(lines, y + 1, 9);
        std::vector<uint8_t> expected(9, 255);
        for (int x = 0; x < 5; ++x)
            expected[static_cast<size_t>(x + 2)] = pattern(x, y);
        EXPECT_EQ(line, expected) << "line " << y + 1;
    }
    EXPECT_EQ(page_line(lines, 4, 9), std::vector<uint8_t>(9, 255));
}

TEST(PictureLines, HalvedEachDotIsTheMeanOfFourPixels)
{
    const std::vector<uint8_t> pixels = grey_picture(8, 6, pattern);
    const PicturePlacement placement{0, 0, 4, 3, 8, 6, IPP_ORIENT_PORTRAIT, true};
    PictureLines lines(pixels.data(), 8, 6, 1, placement, 4, 3);
    for (int y = 0; y < 3; ++y) {
        const std::vector<uint8_t> line = page_line(lines, y, 4);
        for (int x = 0; x < 4; ++x) {
            const int sum = pattern(2 * x, 2 * y) + pattern(2 * x + 1, 2 * y) + pattern(2 * x, 2 * y + 1) +
                            pattern(2 * x + 1, 2 * y + 1);
            EXPECT_NEAR(line[static_cast<size_t>(x)], sum / 4.0, 0.51) << x << "," << y;
        }
    }
}

TEST(PictureLines, EnlargedTheDotsGoSmoothlyFromPixelToPixel)
{
    const std::vector<uint8_t> pixels = {0, 200};  // two pixels side by side
    const PicturePlacement placement{0, 0, 4, 1, 2, 1, IPP_ORIENT_PORTRAIT, true};
    PictureLines lines(pixels.data(), 2, 1, 1, placement, 4, 1);
    EXPECT_EQ(page_line(lines, 0, 4), (std::vector<uint8_t>{0, 50, 150, 200}));
}

TEST(PictureLines, TurnedAQuarterTheTopRowRunsDownTheLeft)
{
    // 3 wide, 2 tall: turned counter-clockwise it is 2 wide and 3 tall, its right column on top.
    const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6};
    const struct {
        ipp_orient_t orientation;
        std::vector<std::vector<uint8_t>> page;
    } cases[] = {
        {IPP_ORIENT_LANDSCAPE, {{3, 6}, {2, 5}, {1, 4}}},
        {IPP_ORIENT_REVERSE_LANDSCAPE, {{4, 1}, {5, 2}, {6, 3}}},
    };
    for (const auto& turn : cases) {
        const PicturePlacement placement{0, 0, 2, 3, 2, 3, turn.orientation, true};
        PictureLines lines(pixels.data(), 3, 2, 1, placement, 2, 3);
        for (int y = 0; y < 3; ++y)
            EXPECT_EQ(page_line(lines, y, 2), turn.page[static_cast<size_t>(y)]) << turn.orientation << " line " << y;
    }
    const PicturePlacement upside_down{0, 0, 3, 2, 3, 2, IPP_ORIENT_REVERSE_PORTRAIT, true};
    PictureLines lines(pixels.data(), 3, 2, 1, upside_down, 3, 2);
    EXPECT_EQ(page_line(lines, 0, 3), (std::vector<uint8_t>{6, 5, 4}));
}

TEST(PictureLines, APictureStoredAsACameraSawItIsDrawnUprightWhateverItsExifOrientation)
{
    // Seen upright the picture is 3 wide and 2 tall: 1 2 3 over 4 5 6. Each way a camera stores
    // it, row by row as stored.
    using printer_app::StoredOrientation;
    const struct {
        StoredOrientation stored;
        std::vector<std::vector<uint8_t>> rows;
    } cases[] = {
        {StoredOrientation::TOP_LEFT, {{1, 2, 3}, {4, 5, 6}}},     {StoredOrientation::TOP_RIGHT, {{3, 2, 1}, {6, 5, 4}}},
        {StoredOrientation::BOTTOM_RIGHT, {{6, 5, 4}, {3, 2, 1}}}, {StoredOrientation::BOTTOM_LEFT, {{4, 5, 6}, {1, 2, 3}}},
        {StoredOrientation::LEFT_TOP, {{1, 4}, {2, 5}, {3, 6}}},   {StoredOrientation::RIGHT_TOP, {{3, 6}, {2, 5}, {1, 4}}},
        {StoredOrientation::RIGHT_BOTTOM, {{6, 3}, {5, 2}, {4, 1}}}, {StoredOrientation::LEFT_BOTTOM, {{4, 1}, {5, 2}, {6, 3}}},
    };
    for (const auto& stored_case : cases) {
        std::vector<uint8_t> pixels;
        for (const std::vector<uint8_t>& row : stored_case.rows)
            pixels.insert(pixels.end(), row.begin(), row.end());
        const int width = static_cast<int>(stored_case.rows.front().size());
        const int height = static_cast<int>(stored_case.rows.size());
        const int tag = static_cast<int>(stored_case.stored);
        const PicturePlacement upright{0, 0, 3, 2, 3, 2, IPP_ORIENT_PORTRAIT, true};
        PictureLines lines(pixels.data(), width, height, 1, upright, 3, 2, stored_case.stored);
        EXPECT_EQ(page_line(lines, 0, 3), (std::vector<uint8_t>{1, 2, 3})) << "orientation " << tag;
        EXPECT_EQ(page_line(lines, 1, 3), (std::vector<uint8_t>{4, 5, 6})) << "orientation " << tag;
        // A line is drawn as soon as its stored rows (and the next, to mix with) are there only
        // when they come in its order; otherwise once the whole picture is.
        const bool in_order = tag <= 2;
        EXPECT_EQ(lines.rows_needed(0), in_order ? 2 : height) << "orientation " << tag;

        // Then turned to the page as an upright picture is: its top row down the left.
        const PicturePlacement turned{0, 0, 2, 3, 2, 3, IPP_ORIENT_LANDSCAPE, true};
        PictureLines turned_lines(pixels.data(), width, height, 1, turned, 2, 3, stored_case.stored);
        EXPECT_EQ(page_line(turned_lines, 0, 2), (std::vector<uint8_t>{3, 6})) << "orientation " << tag;
        EXPECT_EQ(page_line(turned_lines, 2, 2), (std::vector<uint8_t>{1, 4})) << "orientation " << tag;
    }
}

TEST(PictureLines, ColourSamplesStayApartAndAPictureOffThePageIsCut)
{
    const std::vector<uint8_t> pixels = {10, 20, 30, 40, 50, 60};  // two RGB pixels
    const PicturePlacement placement{-1, 0, 2, 1, 2, 1, IPP_ORIENT_PORTRAIT, true};
    PictureLines lines(pixels.data(), 2, 1, 3, placement, 2, 1);
    EXPECT_EQ(page_line(lines, 0, 2, 3), (std::vector<uint8_t>{40, 50, 60, 255, 255, 255}));
}

// The page in planes, as a raster page holds it: drawn line by line (line_planes), or, for a
// turned picture, column by column as its stored rows come a few at a time (draw_columns), its
// two halves apart.
std::vector<std::vector<uint8_t>> page_in_planes(PictureLines& lines, int page_width, int page_height, int stored_rows)
{
    const auto planes = std::make_unique<ColorPlanes[]>(static_cast<size_t>(page_height));
    std::vector<ColorPlanes*> page_lines;
    for (int y = 0; y < page_height; ++y)
        page_lines.push_back(&planes[static_cast<size_t>(y)]);
    if (lines.draws_by_columns()) {
        // The upper and lower halves of the page apart, as two threads draw them.
        for (int y = 0; y < page_height; ++y)
            lines.blank_around(y, planes[static_cast<size_t>(y)]);
        PictureLines lower = lines;
        lines.restart_columns();
        lower.restart_columns();
        for (int rows = 3; rows < stored_rows + 3; rows += 3) {
            lines.draw_columns(std::min(rows, stored_rows), page_lines.data(), 0, page_height / 2);
            lower.draw_columns(std::min(rows, stored_rows), page_lines.data(), page_height / 2, page_height);
        }
    } else {
        for (int y = 0; y < page_height; ++y)
            lines.line_planes(y, planes[static_cast<size_t>(y)]);
    }
    std::vector<std::vector<uint8_t>> page;
    for (int y = 0; y < page_height; ++y) {
        const ColorPlanes& line = planes[static_cast<size_t>(y)];
        page.emplace_back(line.red, line.red + page_width);
        page.back().insert(page.back().end(), line.green, line.green + page_width);
        page.back().insert(page.back().end(), line.blue, line.blue + page_width);
    }
    return page;
}

// The same page from line, split as a raster page splits it (a grey line in all three).
std::vector<std::vector<uint8_t>> page_from_lines(PictureLines& lines, int page_width, int page_height, int depth)
{
    std::vector<std::vector<uint8_t>> page;
    for (int y = 0; y < page_height; ++y) {
        const std::vector<uint8_t> line = page_line(lines, y, page_width, depth);
        std::vector<uint8_t> planes(static_cast<size_t>(page_width) * 3);
        for (int x = 0; x < page_width; ++x)
            for (int sample = 0; sample < 3; ++sample)
                planes[static_cast<size_t>(sample * page_width + x)] =
                    line[static_cast<size_t>(x * depth + (depth == 1 ? 0 : sample))];
        page.push_back(planes);
    }
    return page;
}

TEST(PictureLines, DrawnIntoPlanesTheDotsAreThoseOfTheLinesHoweverThePictureIsTurned)
{
    using printer_app::StoredOrientation;
    const StoredOrientation stored_ways[] = {
        StoredOrientation::TOP_LEFT,     StoredOrientation::TOP_RIGHT,  StoredOrientation::BOTTOM_RIGHT,
        StoredOrientation::BOTTOM_LEFT,  StoredOrientation::LEFT_TOP,   StoredOrientation::RIGHT_TOP,
        StoredOrientation::RIGHT_BOTTOM, StoredOrientation::LEFT_BOTTOM,
    };
    const ipp_orient_t orientations[] = {IPP_ORIENT_PORTRAIT, IPP_ORIENT_LANDSCAPE, IPP_ORIENT_REVERSE_LANDSCAPE,
                                         IPP_ORIENT_REVERSE_PORTRAIT};
    // Enlarged, reduced, and cut by the page's edges; on a page of 23 x 31 dots.
    const struct {
        int left, top, width, height;
    } places[] = {{2, 3, 19, 25}, {1, 1, 7, 9}, {-4, -5, 30, 40}};
    constexpr int PAGE_WIDTH = 23, PAGE_HEIGHT = 31, WIDTH = 11, HEIGHT = 14;
    for (const int depth : {1, 3}) {
        std::vector<uint8_t> pixels;
        for (int k = 0; k < WIDTH * HEIGHT * depth; ++k)
            pixels.push_back(static_cast<uint8_t>((k * 73 + k / 7 * 29) % 256));
        for (const StoredOrientation stored : stored_ways) {
            const bool swapped = printer_app::swaps_sides(stored);
            for (const ipp_orient_t orientation : orientations) {
                const bool turned = orientation == IPP_ORIENT_LANDSCAPE || orientation == IPP_ORIENT_REVERSE_LANDSCAPE;
                const int upright_width = swapped ? HEIGHT : WIDTH, upright_height = swapped ? WIDTH : HEIGHT;
                for (const auto& place : places) {
                    const PicturePlacement placement{place.left,
                                                     place.top,
                                                     place.width,
                                                     place.height,
                                                     turned ? upright_height : upright_width,
                                                     turned ? upright_width : upright_height,
                                                     orientation,
                                                     true};
                    PictureLines by_line(pixels.data(), WIDTH, HEIGHT, depth, placement, PAGE_WIDTH, PAGE_HEIGHT, stored);
                    PictureLines in_planes(pixels.data(), WIDTH, HEIGHT, depth, placement, PAGE_WIDTH, PAGE_HEIGHT,
                                           stored);
                    EXPECT_EQ(page_in_planes(in_planes, PAGE_WIDTH, PAGE_HEIGHT, HEIGHT),
                              page_from_lines(by_line, PAGE_WIDTH, PAGE_HEIGHT, depth))
                        << "depth " << depth << ", stored " << static_cast<int>(stored) << ", orientation "
                        << orientation << ", at " << place.left << "," << place.top;
                    // Drawn by columns exactly when a turned line crosses the stored rows.
                    EXPECT_EQ(in_planes.draws_by_columns(), turned != swapped);
                }
            }
        }
    }
}

// A job printing a picture on a US Letter page, its page's lines kept as they come.
class KeptLinesJob final : public printer_app::PictureJob, public printer_app::PageDestination {
public:
    pappl_pr_options_t* print_options(bool colour) override
    {
        options_ = letter_page(PAPPL_SCALING_AUTO, IPP_ORIENT_NONE, colour ? 3 : 1);
        return &options_;
    }
    void image_limits(int& max_width, int& max_height, size_t& max_bytes) override
    {
        max_width = max_height = 16384;
        max_bytes = size_t{1} << 30;
    }
    void refuse(pappl_jreason_t, const std::string& message) override { refusal = message; }
    void log_debug(const std::string&) override {}
    PageDestination& page() override { return *this; }

    bool start_job() override { return true; }
    bool start_page() override
    {
        lines.clear();
        return true;
    }
    bool write_line(unsigned, const uint8_t* line) override
    {
        lines.emplace_back(line, line + options_.header.cupsBytesPerLine);
        return true;
    }
    bool end_page() override { return true; }
    bool end_job() override { return true; }
    bool cancelled() override { return false; }
    void page_printed() override {}
    void log_error(const char* message) override { refusal = message; }

    std::vector<std::vector<uint8_t>> lines;
    std::string refusal;

private:
    pappl_pr_options_t options_{};
};

struct PrintedPage {
    bool printed;
    KeptLinesJob job;
};

void print_file(const std::vector<uint8_t>& bytes, bool jpeg, PrintedPage& page)
{
    std::FILE* file = tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    page.printed = jpeg ? printer_app::print_jpeg_picture(page.job, file) : printer_app::print_png_picture(page.job, file);
    std::fclose(file);
}

// The JPEG's pixels as the JPEG library gives them at eighths of its size, read in one go from
// the top.
test_support::Picture decoded(const std::vector<uint8_t>& jpeg, int eighths)
{
    jpeg_decompress_struct decoder{};
    jpeg_error_mgr errors{};
    decoder.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, jpeg.data(), jpeg.size());
    jpeg_read_header(&decoder, TRUE);
    decoder.out_color_space = JCS_RGB;
    decoder.scale_num = static_cast<unsigned>(eighths);
    decoder.scale_denom = 8;
    jpeg_start_decompress(&decoder);
    test_support::Picture picture{static_cast<int32_t>(decoder.output_width), {}};
    std::vector<JSAMPLE> row(static_cast<size_t>(decoder.output_width) * 3);
    while (decoder.output_scanline < decoder.output_height) {
        JSAMPROW rows[] = {row.data()};
        jpeg_read_scanlines(&decoder, rows, 1);
        auto& pixels = picture.rows.emplace_back();
        for (size_t x = 0; x < decoder.output_width; ++x)
            pixels.push_back({row[3 * x], row[3 * x + 1], row[3 * x + 2]});
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return picture;
}

TEST(PictureDecoding, AJpegDecodedInTwoPartsAtOncePrintsItsPixelsAsTheLibraryGivesThemWhole)
{
    // Large beside the page, and so decoded in two parts, each way the chroma is stored; upright,
    // turned, and tall and narrow; each decoded at the eighths of its size that still fill its
    // place. Each prints as the library's own pixels at that size do, saved as a PNG.
    const struct {
        const char* name;
        int width, height, luma_sampling;
    } cases[] = {{"4:2:0, upright", 1800, 2400, 2}, {"4:4:4, upright", 2000, 2200, 1}, {"4:2:0, turned", 2400, 1800, 2},
                 {"4:2:0, tall and narrow", 800, 6000, 2}};
    for (const auto& picture_case : cases) {
        const std::vector<uint8_t> jpeg = printer_app_tests::jpeg_of(
            test_support::random_picture(picture_case.width, picture_case.height, 5),
            {.luma_sampling = picture_case.luma_sampling, .quality = 90});
        pappl_pr_options_t options = letter_page(PAPPL_SCALING_AUTO, IPP_ORIENT_NONE);
        const int eighths = printer_app::picture_eighths(options, picture_case.width, picture_case.height, 0);
        PrintedPage from_jpeg, from_png;
        print_file(jpeg, true, from_jpeg);
        print_file(printer_app_tests::png_of(decoded(jpeg, eighths)), false, from_png);
        ASSERT_TRUE(from_jpeg.printed && from_png.printed) << picture_case.name << ": " << from_jpeg.job.refusal;
        ASSERT_EQ(from_jpeg.job.lines.size(), 1650u) << picture_case.name;
        EXPECT_TRUE(from_jpeg.job.lines == from_png.job.lines) << picture_case.name;

        // Cut in its last rows, which the second part decodes: refused, as a cut JPEG is.
        const std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 19 / 20));
        PrintedPage from_cut;
        print_file(cut, true, from_cut);
        EXPECT_FALSE(from_cut.printed) << picture_case.name;
        EXPECT_NE(from_cut.job.refusal.find("Damaged JPEG image"), std::string::npos)
            << picture_case.name << ": " << from_cut.job.refusal;
    }
}

}  // namespace
