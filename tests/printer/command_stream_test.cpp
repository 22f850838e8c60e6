#include <gtest/gtest.h>

#include <vector>

#include "printer/command_stream.h"
#include "printer/printer_sink.h"
#include "tests/support/printer_stream.h"

// The command stream on its own, as any program sees it: this test links printer/ and this
// recording sink, and nothing of the job or the port.
static std::vector<uint8_t> g_sent;

void printer_sink_write(const uint8_t* bytes, uint16_t count)
{
    g_sent.insert(g_sent.end(), bytes, bytes + count);
}

void printer_sink_write_reversed(const uint8_t* bytes, uint16_t count)
{
    for (uint16_t i = count; i > 0; --i)
        g_sent.push_back(bytes[i - 1]);
}

namespace {

using test_support::bytes_of;
using test_support::ExpectedStream;
using test_support::Pixel;

class CommandStream : public testing::Test {
protected:
    void SetUp() override { g_sent.clear(); }

    static void send_pixels(const std::vector<Pixel>& pixels, int16_t scale)
    {
        static ColorPlanes planes;
        for (size_t k = 0; k < pixels.size(); ++k) {
            planes.red[k] = pixels[k].red;
            planes.green[k] = pixels[k].green;
            planes.blue[k] = pixels[k].blue;
        }
        send_row(static_cast<int32_t>(pixels.size()), scale, planes);
    }
};

TEST(ScaleForWidth, LargestWholeMagnificationWithinTheRowCappedAtEight)
{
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
        ASSERT_TRUE(scale == 8 || (scale + 1) * width > 1280) << "width " << width;
    }
}

TEST_F(CommandStream, SetupAndClosingAloneMakeAJobWithNoRows)
{
    send_setup_sequence();
    send_closing_sequence();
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
        g_sent.clear();
        send_pixels(std::vector<Pixel>(static_cast<size_t>(c.width), Pixel{1, 2, 3}), scale_for_width(c.width));
        const auto command = bytes_of(c.command);
        ASSERT_EQ(g_sent.size(), command.size() + 3u * static_cast<size_t>(c.width)) << c.width;
        EXPECT_TRUE(std::equal(command.begin(), command.end(), g_sent.begin())) << c.width;
    }
}

TEST_F(CommandStream, EachPlaneTravelsFromTheRowsLastPixelToItsFirst)
{
    send_pixels({{10, 20, 30}, {40, 50, 60}, {70, 80, 90}}, 8);
    const auto command = bytes_of("\x1c" "i3,1,,8/1,8/1,.");
    std::vector<uint8_t> expected = command;
    expected.insert(expected.end(), {70, 40, 10, 80, 50, 20, 90, 60, 30});
    EXPECT_EQ(g_sent, expected);
}

TEST_F(CommandStream, BlackPixelsAreSentAsZeroBytes)
{
    send_pixels({{0, 0, 0}}, 8);
    EXPECT_TRUE(ExpectedStream().row({{0, 0, 0}}, 8, "black row").matches(g_sent));
    EXPECT_EQ(std::vector<uint8_t>(g_sent.end() - 3, g_sent.end()), (std::vector<uint8_t>{0, 0, 0}));
}

TEST_F(CommandStream, SendStringStopsAtTheTerminatingZero)
{
    send_string("ab\0cd");
    EXPECT_EQ(g_sent, bytes_of("ab"));
}

}  // namespace
