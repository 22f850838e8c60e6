/*
 * Checks the bytes that the command stream sends, through a sink that appends them to one global
 * vector. The fixture empties that vector before each test, and a test that sends several jobs
 * empties it again between them. The first tests cover the magnification, the set-up and closing
 * sequences, and single rows. The last one runs the page loop over a source that notes each
 * question it is asked, so both the bytes and the order of the calls are compared.
 */
#include <gtest/gtest.h>

#include <vector>

#include "printer/command_stream.h"
#include "printer/page_loop.h"
#include "printer/printer_sink.h"
#include "tests/support/printer_stream.h"

// The command stream on its own, as any program sees it: this test links printer/ and this
// recording sink, and nothing of the job or the port.
namespace {

std::vector<uint8_t> g_sent;

// The target is the pointer stored in g_stream beside the two functions; it comes back untyped, so
// the cast must name the type of g_sent.
void record(void* target, const uint8_t* bytes, uint16_t count)
{
    auto& sent = *static_cast<std::vector<uint8_t>*>(target);
    sent.insert(sent.end(), bytes, bytes + count);
}

void record_reversed(void* target, const uint8_t* bytes, uint16_t count)
{
    auto& sent = *static_cast<std::vector<uint8_t>*>(target);
    // Counting from count down to 1 and reading at i - 1 keeps the unsigned index from wrapping
    // below 0, and a count of 0 sends nothing.
    for (uint16_t i = count; i > 0; --i)
        sent.push_back(bytes[i - 1]);
}

::CommandStream g_stream{{record, record_reversed, &g_sent}, {}};

using test_support::bytes_of;
using test_support::ExpectedStream;
using test_support::Pixel;

// The fixture has the same name as the stream type of the printer code, which is why g_stream is
// declared with a leading ::.
class CommandStream : public testing::Test {
protected:
    void SetUp() override { g_sent.clear(); }

    static void send_pixels(const std::vector<Pixel>& pixels, int16_t scale)
    {
        // The planes keep the values of earlier calls beyond the current pixels; the width passed
        // to send_row keeps those from being sent. The pixels must fit the planes, as the loop
        // does not check.
        static ColorPlanes planes;
        for (size_t k = 0; k < pixels.size(); ++k) {
            planes.red[k] = pixels[k].red;
            planes.green[k] = pixels[k].green;
            planes.blue[k] = pixels[k].blue;
        }
        send_row(g_stream, static_cast<int32_t>(pixels.size()), scale, planes);
    }
};

TEST(ScaleForWidth, LargestWholeMagnificationWithinTheRowCappedAtEight)
{
    // The pairs sit on both sides of each step: 160 * 8 = 1280 fits, 161 * 8 = 1288 does not, so
    // 161 gets 7. Likewise 183 * 7 = 1281 is one too many and gives 6.
    const struct {
        int32_t width;
        int16_t scale;
    } cases[] = {{1, 8},   {2, 8},   {159, 8}, {160, 8}, {161, 7}, {182, 7}, {183, 6}, {200, 6},
                 {213, 6}, {214, 5}, {256, 5}, {320, 4}, {427, 2}, {640, 2}, {641, 1}, {1280, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(scale_for_width(c.width), c.scale) << "width " << c.width;
    for (int32_t width = 1; width <= 1280; ++width) {
        const int32_t scale = scale_for_width(width);
        ASSERT_GE(scale, 1);
        ASSERT_LE(scale, 8);
        ASSERT_LE(scale * width, 1280) << "width " << width;
        // Below the cap of 8, the next larger magnification must overflow the row, or the one
        // chosen was not the largest.
        ASSERT_TRUE(scale == 8 || (scale + 1) * width > 1280) << "width " << width;
    }
}

TEST_F(CommandStream, SetupAndClosingAloneMakeAJobWithNoRows)
{
    send_setup_sequence(g_stream);
    send_closing_sequence(g_stream);
    EXPECT_EQ(g_sent.size(), 30u);
    EXPECT_TRUE(ExpectedStream().setup().closing().matches(g_sent));
}

TEST_F(CommandStream, RowCommandCarriesWidthAndScaleInDecimal)
{
    const struct {
        int32_t width;
        const char* command;
    } cases[] = {
        {640, "\x1c" "i640,1,,2/1,2/1,."},
        {1, "\x1c" "i1,1,,8/1,8/1,."},
        {1280, "\x1c" "i1280,1,,1/1,1/1,."},
    };
    for (const auto& c : cases) {
        // SetUp runs once per test, not once per case, so the bytes of the case before must be
        // removed here.
        g_sent.clear();
        send_pixels(std::vector<Pixel>(static_cast<size_t>(c.width), Pixel{1, 2, 3}), scale_for_width(c.width));
        const auto command = bytes_of(c.command);
        // Three bytes follow per pixel, one for each plane. The size is asserted first because
        // std::equal reads g_sent for the full length of the command.
        ASSERT_EQ(g_sent.size(), command.size() + 3u * static_cast<size_t>(c.width)) << c.width;
        EXPECT_TRUE(std::equal(command.begin(), command.end(), g_sent.begin())) << c.width;
    }
}

TEST_F(CommandStream, EachPlaneTravelsFromTheRowsLastPixelToItsFirst)
{
    send_pixels({{10, 20, 30}, {40, 50, 60}, {70, 80, 90}}, 8);
    const auto command = bytes_of("\x1c" "i3,1,,8/1,8/1,.");
    std::vector<uint8_t> expected = command;
    // Red 10, 40, 70 goes out as 70, 40, 10, then green and blue follow in the same way; the
    // planes are not interleaved by pixel.
    expected.insert(expected.end(), {70, 40, 10, 80, 50, 20, 90, 60, 30});
    EXPECT_EQ(g_sent, expected);
}

TEST_F(CommandStream, BlackPixelsAreSentAsZeroBytes)
{
    send_pixels({{0, 0, 0}}, 8);
    EXPECT_TRUE(ExpectedStream().row({{0, 0, 0}}, 8, "black row").matches(g_sent));
    // The samples are also compared directly, so a zero is shown to be sent as data and not to end
    // the row as it ends a string.
    EXPECT_EQ(std::vector<uint8_t>(g_sent.end() - 3, g_sent.end()), (std::vector<uint8_t>{0, 0, 0}));
}

TEST_F(CommandStream, SendStringStopsAtTheTerminatingZero)
{
    send_string(g_stream, "ab\0cd");
    EXPECT_EQ(g_sent, bytes_of("ab"));
}

// A page of rows whose pixel k of row n is (n, k, 9); the page stops before row stop_at and has
// no row missing_at.
struct TestPage {
    int32_t width = 2;
    // Rows count from 0, so -1 in this field and the next matches no row and lets the page run to
    // its end.
    int32_t stop_at = -1;
    int32_t missing_at = -1;
    std::vector<std::string> asked;  // "stop n" and "row n", in the order the loop asked
    // Every row is written into the same planes, so the pointer that row() returns shows that row
    // only until the next call.
    ColorPlanes planes{};

    static bool stop(void* source, int32_t row)
    {
        auto& page = *static_cast<TestPage*>(source);
        page.asked.push_back("stop " + std::to_string(row));
        return row == page.stop_at;
    }

    static const ColorPlanes* row(void* source, int32_t row)
    {
        auto& page = *static_cast<TestPage*>(source);
        // The question is noted before the test for a missing row, so a row that was asked for but
        // not given still appears in the list.
        page.asked.push_back("row " + std::to_string(row));
        if (row == page.missing_at)
            return nullptr;
        for (int32_t k = 0; k < page.width; ++k) {
            page.planes.red[k] = static_cast<uint8_t>(row);
            page.planes.green[k] = static_cast<uint8_t>(k);
            page.planes.blue[k] = 9;
        }
        return &page.planes;
    }

    std::vector<Pixel> pixels_of(int32_t row) const
    {
        std::vector<Pixel> pixels;
        for (int32_t k = 0; k < width; ++k)
            pixels.push_back(Pixel{static_cast<uint8_t>(row), static_cast<uint8_t>(k), 9});
        return pixels;
    }
};

// Every end of a page: the rows the source gave, in its order, between the set-up and the closing
// sequence, whatever stopped it; the stop test asked before each row and nothing asked after.
TEST_F(CommandStream, PageLoopSendsRowsInTheSourcesOrderAndAlwaysCloses)
{
    // In "stopped", row 0 is sent and the stop test then answers yes for row 1, which is never
    // asked for. In "row missing", row 2 is asked for but not given, so only two rows are sent.
    const struct {
        const char* name;
        int32_t count;
        int32_t stop_at;
        int32_t missing_at;
        PageEnd end;
        int32_t rows_sent;
        std::vector<std::string> asked;
    } cases[] = {
        {"whole", 3, -1, -1, PageEnd::WHOLE, 3, {"stop 0", "row 0", "stop 1", "row 1", "stop 2", "row 2"}},
        {"no rows", 0, -1, -1, PageEnd::WHOLE, 0, {}},
        {"stopped", 3, 1, -1, PageEnd::STOPPED, 1, {"stop 0", "row 0", "stop 1"}},
        {"stopped at once", 3, 0, -1, PageEnd::STOPPED, 0, {"stop 0"}},
        {"row missing", 3, -1, 2, PageEnd::ROW_MISSING, 2, {"stop 0", "row 0", "stop 1", "row 1", "stop 2", "row 2"}},
    };
    for (const auto& c : cases) {
        g_sent.clear();
        TestPage page;
        page.stop_at = c.stop_at;
        page.missing_at = c.missing_at;
        const PageEnd end = send_page(g_stream, PageRows{page.width, c.count, TestPage::stop, TestPage::row, &page});
        EXPECT_EQ(end, c.end) << c.name;
        EXPECT_EQ(page.asked, c.asked) << c.name;
        ExpectedStream expected;
        expected.setup();
        for (int32_t row = 0; row < c.rows_sent; ++row)
            expected.row(page.pixels_of(row), scale_for_width(page.width), "row " + std::to_string(row));
        // The closing sequence is expected for every end, so a page that is stopped or lacks a row
        // still leaves a complete stream.
        EXPECT_TRUE(expected.closing().matches(g_sent)) << c.name;
    }
}

}  // namespace
