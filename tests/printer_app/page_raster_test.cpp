/*
 * Checks how a raster page, handed over line by line, becomes the byte stream a printer gets,
 * using a device that lives in memory. The tests that print go the same way: begin_page accepts
 * the size, feed gives the lines, and send passes the page through a StreamOutput to the
 * RecordedDevice. What the device recorded is then compared with the stream voltena_stream_of
 * makes of the same picture, parsed back into rows, or measured. Other tests cover sizes that are
 * refused and pages with lines still to come, and one drives StreamOutput without a page.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "printer/host/stream_parser.h"
#include "printer_app/page/page_raster.h"
#include "printer_app/page/printer_geometry.h"
#include "tests/printer_app/documents.h"
#include "tests/support/printer_stream.h"

// The driver's page path on a recorded sink: a raster page gives the stream `voltena` gives for
// the same page saved as a BMP.

namespace {

using printer_app::PageRaster;
using printer_app::PixelLayout;
using printer_app::StreamOutput;
using printer_app_tests::Picture;
using printer_app_tests::Pixel;

struct RecordedDevice {
    std::vector<uint8_t> bytes;
    std::vector<size_t> block_sizes;
    // A block that would take the total past this is refused whole, so the recorded bytes never
    // end inside a block. The default lets everything through.
    size_t fail_after_bytes = SIZE_MAX;
    std::chrono::milliseconds time_a_block{0};  // a slow printer
    bool keeps_memory = false;  // takes each block's memory, as the page pictures do
    std::vector<printer_app::LargeBlock> kept;

    // The callback holds this device's address, so the device must not move and must outlive the
    // output. Declared before its output, it is destroyed after it.
    StreamOutput output()
    {
        return StreamOutput([this](StreamOutput::Block& written, std::string& error) {
            const std::span<const uint8_t> block = written.bytes();
            // The wait falls between taking the view of the block and copying it, so memory
            // refilled too early by the sender would show up as wrong bytes.
            std::this_thread::sleep_for(time_a_block);
            if (bytes.size() + block.size() > fail_after_bytes) {
                error = "the device went away";
                return false;
            }
            bytes.insert(bytes.end(), block.begin(), block.end());
            block_sizes.push_back(block.size());
            // This comes last because the move takes the buffer away from the output, which then
            // needs other memory for its next block.
            if (keeps_memory)
                kept.push_back(std::move(written.memory));
            return true;
        });
    }
};

// The page's lines as the raster callbacks receive them, top line first.
void feed(PageRaster& page, const Picture& picture, PixelLayout layout)
{
    std::vector<uint8_t> line;
    for (uint32_t y = 0; y < static_cast<uint32_t>(picture.height()); ++y) {
        line.clear();
        // For grey only the red value is read, so the picture must have equal channels already. A
        // grey line is one byte a dot, a colour line three.
        for (const Pixel& pixel : picture.rows[y]) {
            if (layout == PixelLayout::GRAY)
                line.push_back(pixel.red);
            else
                line.insert(line.end(), {pixel.red, pixel.green, pixel.blue});
        }
        // Only a pointer is passed, so each row must be as wide as begin_page was told. The buffer
        // is refilled for the next row and gone when feed returns, so the page has to keep its own
        // copy for send.
        page.write_line(y, line.data());
    }
}

const auto NEVER = [] { return false; };

struct PageCase {
    const char* name;
    int32_t width;
    int32_t height;
    PixelLayout layout;
    int dots_per_inch;
};

// Both qualities and both colour modes; the full width of US Letter and of A4.
const PageCase PAGE_CASES[] = {
    {"letter_colour_150dpi", 1275, 60, PixelLayout::RGB, 150},
    {"letter_grey_150dpi", 1275, 60, PixelLayout::GRAY, 150},
    {"a4_colour_150dpi", 1240, 45, PixelLayout::RGB, 150},
    {"letter_colour_draft_75dpi", 637, 50, PixelLayout::RGB, 75},
    {"a4_grey_draft_75dpi", 620, 50, PixelLayout::GRAY, 75},
};

// The plain tests named RasterPage below do not use this class and have no parameter. The
// parameterised ones are listed apart, as QualitiesAndColourModes/RasterPage.
class RasterPage : public testing::TestWithParam<PageCase> {};

TEST_P(RasterPage, GivesTheStreamVoltenaGivesForThePageSavedAsABitmap)
{
    const PageCase& page_case = GetParam();
    Picture picture = test_support::random_picture(page_case.width, page_case.height, 17);
    if (page_case.layout == PixelLayout::GRAY)
        picture = printer_app_tests::grey_of(picture);

    RecordedDevice device;
    StreamOutput output = device.output();
    PageRaster page;
    // An empty string means the page was accepted; otherwise it is the reason for refusing, which
    // the failed assertion prints.
    ASSERT_EQ(page.begin_page(static_cast<uint32_t>(page_case.width), static_cast<uint32_t>(page_case.height),
                              page_case.layout, page_case.dots_per_inch),
              "");
    feed(page, picture, page_case.layout);
    ASSERT_TRUE(page.complete());
    EXPECT_EQ(page.send(output, NEVER), PageRaster::Sent::WHOLE);

    const std::vector<uint8_t> expected = printer_app_tests::voltena_stream_of(picture);
    test_support::ExpectedStream pieces;
    pieces.raw(expected, "voltena's stream");
    EXPECT_TRUE(pieces.matches(device.bytes));
    // The draft page is magnified by 2 in the printer, the full page by 1.
    const printer_stream::ParsedStream parsed = printer_stream::parse_stream(device.bytes);
    ASSERT_EQ(parsed.end, printer_stream::StreamEnd::COMPLETE);
    EXPECT_EQ(parsed.rows.front().horizontal, page_case.dots_per_inch == 75 ? 2 : 1);
}

// The case's name becomes the end of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(QualitiesAndColourModes, RasterPage, testing::ValuesIn(PAGE_CASES),
                         [](const testing::TestParamInfo<PageCase>& page_info) { return std::string(page_info.param.name); });

TEST(RasterPage, ASlowDeviceGetsEveryBlockInOrder)
{
    RecordedDevice device;
    device.time_a_block = std::chrono::milliseconds(3);
    StreamOutput output = device.output();
    PageRaster page;
    const Picture picture = test_support::random_picture(1275, 300, 4);
    ASSERT_EQ(page.begin_page(1275, 300, PixelLayout::RGB, 150), "");
    feed(page, picture, PixelLayout::RGB);
    ASSERT_EQ(page.send(output, NEVER), PageRaster::Sent::WHOLE);
    test_support::ExpectedStream pieces;
    pieces.raw(printer_app_tests::voltena_stream_of(picture), "voltena's stream");
    EXPECT_TRUE(pieces.matches(device.bytes));
}

TEST(RasterPage, GoesToTheDeviceInFullBlocksEachPageEndingWithItsRest)
{
    // Whether or not the device keeps the memory of the blocks it was given.
    for (const bool keeps_memory : {false, true}) {
        RecordedDevice device;
        device.keeps_memory = keeps_memory;
        StreamOutput output = device.output();
        PageRaster page;
        const Picture picture = test_support::random_picture(1275, 200, 3);
        // One PageRaster and one output serve all three pages, so begin_page must clear what the
        // page before left behind.
        for (int repeat = 0; repeat < 3; ++repeat) {
            ASSERT_EQ(page.begin_page(1275, 200, PixelLayout::RGB, 150), "");
            feed(page, picture, PixelLayout::RGB);
            ASSERT_EQ(page.send(output, NEVER), PageRaster::Sent::WHOLE);
        }
        // A page of 200 rows is 11 full blocks and its rest, written as the page ends.
        ASSERT_EQ(device.block_sizes.size(), 36u);
        // Three pages of 12 blocks make 36. Blocks 11, 23 and 35 are the page ends and must be
        // short; the others must be exactly full.
        for (size_t i = 0; i < device.block_sizes.size(); ++i)
            EXPECT_EQ(device.block_sizes[i] == StreamOutput::BLOCK_SIZE, i % 12 != 11) << "block " << i;
        const printer_app_tests::PageStreams split = printer_app_tests::split_pages(device.bytes);
        ASSERT_EQ(split.pages.size(), 3u);
        EXPECT_TRUE(split.rest.empty());
        test_support::ExpectedStream pieces;
        pieces.raw(printer_app_tests::voltena_stream_of(picture), "voltena's stream");
        for (const auto& printed : split.pages) {
            EXPECT_TRUE(pieces.matches(printed)) << (keeps_memory ? "memory kept by the device" : "memory reused");
        }
        if (keeps_memory) {
            EXPECT_EQ(device.kept.size(), 36u);
        }
    }
}

TEST(StreamOutputTest, BytesGoInOrderOrLastToFirstWhateverTheirLengthAcrossBlocks)
{
    // Lengths about the eight bytes the reversal takes at once, a row's plane, and more than a
    // block, each from an odd place and after an odd number held, forwards then reversed.
    std::vector<uint8_t> source(3 * StreamOutput::BLOCK_SIZE);
    // Multiplying by an odd number gives 256 different values in each run of 256 bytes, and k /
    // 256 shifts the next run by one: byte 0 is 0, byte 256 is 1. Bytes taken from a block's
    // distance away would therefore not pass as the right ones.
    for (size_t k = 0; k < source.size(); ++k)
        source[k] = static_cast<uint8_t>(k * 131 + k / 256);
    for (const size_t length : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{1275},
                                StreamOutput::BLOCK_SIZE - 3, StreamOutput::BLOCK_SIZE + 77}) {
        RecordedDevice device;
        {
            StreamOutput output = device.output();
            const uint8_t held[] = {1, 2, 3};
            const std::span<const uint8_t> bytes(source.data() + 5, length);
            output.append(held);
            output.append(bytes);
            output.append_reversed(bytes);
            // With length 7 there are only 3 + 7 + 7 = 17 bytes, less than a block, so it is
            // finish that hands them to the device before the comparison.
            ASSERT_TRUE(output.finish());
        }
        std::vector<uint8_t> expected = {1, 2, 3};
        expected.insert(expected.end(), source.begin() + 5, source.begin() + 5 + static_cast<std::ptrdiff_t>(length));
        // A reverse iterator reads the element before its position. For length 9 this runs from
        // source[13] down to source[5]; the three held bytes stay in front, unreversed.
        expected.insert(expected.end(), std::make_reverse_iterator(source.begin() + 5 + static_cast<std::ptrdiff_t>(length)),
                        std::make_reverse_iterator(source.begin() + 5));
        EXPECT_EQ(device.bytes, expected) << length << " bytes";
        for (const size_t size : device.block_sizes)
            EXPECT_LE(size, StreamOutput::BLOCK_SIZE);
    }
}

TEST(RasterPage, StoppedMidPageSendsTheRowsSoFarThenTheClosingSequence)
{
    RecordedDevice device;
    StreamOutput output = device.output();
    PageRaster page;
    const Picture picture = test_support::random_picture(1275, 30, 5);
    ASSERT_EQ(page.begin_page(1275, 30, PixelLayout::RGB, 150), "");
    feed(page, picture, PixelLayout::RGB);
    int asked = 0;
    // The answer turns to yes at the 13th question. Twelve rows sent means send asks once before
    // each row.
    EXPECT_EQ(page.send(output, [&] { return ++asked > 12; }), PageRaster::Sent::STOPPED);

    const printer_stream::ParsedStream parsed = printer_stream::parse_stream(device.bytes);
    ASSERT_EQ(parsed.end, printer_stream::StreamEnd::COMPLETE);
    ASSERT_EQ(parsed.rows.size(), 12u);
    // The rows sent are the bottom twelve, bottom row first.
    EXPECT_EQ(printer_stream::sample_of(device.bytes, parsed.rows[0], printer_stream::Plane::GREEN, 7), picture.rows[29][7].green);
    EXPECT_EQ(printer_stream::sample_of(device.bytes, parsed.rows[11], printer_stream::Plane::BLUE, 0), picture.rows[18][0].blue);
}

TEST(RasterPage, APageCutShortIsNotComplete)
{
    PageRaster page;
    ASSERT_EQ(page.begin_page(1275, 10, PixelLayout::GRAY, 150), "");
    const std::vector<uint8_t> line(1275, 128);
    for (uint32_t y = 0; y < 9; ++y)
        page.write_line(y, line.data());
    EXPECT_FALSE(page.complete());
    page.write_line(11, line.data());  // out of order: not taken
    EXPECT_FALSE(page.complete());
    page.write_line(9, line.data());
    EXPECT_TRUE(page.complete());
}

TEST(RasterPage, AFailingDeviceStopsThePage)
{
    RecordedDevice device;
    device.fail_after_bytes = 100000;
    StreamOutput output = device.output();
    PageRaster page;
    ASSERT_EQ(page.begin_page(1275, 100, PixelLayout::RGB, 150), "");
    feed(page, test_support::random_picture(1275, 100, 9), PixelLayout::RGB);
    // The device's refusal of one block ends the page, and the output keeps the device's own error
    // text for the caller.
    EXPECT_EQ(page.send(output, NEVER), PageRaster::Sent::DEVICE_FAILED);
    EXPECT_EQ(output.error(), "the device went away");
    EXPECT_LE(device.bytes.size(), 100000u);
}

struct RefusedPage {
    uint32_t width;
    uint32_t height;
    int dots_per_inch;
    // Part of the message begin_page gives, not the whole of it.
    const char* reason;
};

TEST(RasterPage, PagesThatWouldPrintWronglyAreRefused)
{
    // The widths follow from a row of 1280 dots and the largest whole magnification that fits. 640
    // doubled is exactly 1280 and 641 doubled is 1282; 426 tripled is 1278 and still fits, 427
    // tripled is 1281 and does not. So 150dpi takes widths from 641 and 75dpi from 427 to 640.
    const RefusedPage cases[] = {
        {1281, 100, 150, "does not fit"},       // wider than the printer's row
        {640, 100, 150, "too narrow"},          // the printer would magnify it by 2
        {641, 100, 75, "does not fit"},         // cannot be magnified by 2 within the row
        {426, 100, 75, "too narrow"},           // would be magnified by 3
        {1275, 100, 300, "resolution 300dpi"},  // not a resolution the printer has
        {1275, 100, 100, "resolution 100dpi"},
        {1275, printer_app::PAGE_LINE_CAPACITY + 1, 150, "longer than"},
        {637, printer_app::PAGE_LINE_CAPACITY / 2 + 2, 75, "longer than"},
        {0, 100, 150, "does not fit"},
        {1275, 0, 150, "longer than"},
    };
    for (const RefusedPage& refused : cases) {
        PageRaster page;
        const std::string reason = page.begin_page(refused.width, refused.height, PixelLayout::RGB, refused.dots_per_inch);
        EXPECT_NE(reason.find(refused.reason), std::string::npos)
            << refused.width << "x" << refused.height << " at " << refused.dots_per_inch << ": " << reason;
        // This matters most for height 0, where no line is outstanding and yet the page must not
        // count as complete.
        EXPECT_FALSE(page.complete());
    }
    // The narrowest width and the greatest height accepted at each resolution. At 75dpi each line
    // prints twice, so half the capacity is the limit. The second call also shows that a page can
    // be begun again before any line was written.
    PageRaster page;
    EXPECT_EQ(page.begin_page(641, printer_app::PAGE_LINE_CAPACITY, PixelLayout::RGB, 150), "");
    EXPECT_EQ(page.begin_page(427, printer_app::PAGE_LINE_CAPACITY / 2, PixelLayout::GRAY, 75), "");
}

}  // namespace
