#include "printer_app/test_page.h"

#include <unistd.h>

#include <array>

namespace printer_app {

namespace {

struct Colour {
    uint8_t red, green, blue;
};

inline constexpr Colour WHITE{255, 255, 255};
inline constexpr Colour BLACK{0, 0, 0};
// Primaries and secondaries, left to right, as a person checks a colour printer.
inline constexpr std::array<Colour, 8> BARS{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 255, 255},
                                             {255, 0, 255}, {255, 255, 0}, {255, 255, 255}, {0, 0, 0}}};
inline constexpr int32_t FRAME = 2;  // pixels of black border, so a cut edge shows

// The card's pixel at column x of row y, row 0 at the top: a frame, colour bars in the upper
// half, a grey ramp below them, and a black square in the top left corner that shows which way
// up the page came out.
Colour card_pixel(int32_t x, int32_t y)
{
    if (x < FRAME || y < FRAME || x >= TEST_CARD_WIDTH - FRAME || y >= TEST_CARD_HEIGHT - FRAME)
        return BLACK;
    if (x < 20 && y < 20)
        return BLACK;
    const int32_t inner_width = TEST_CARD_WIDTH - 2 * FRAME;
    if (y >= 30 && y < 100)
        return BARS[static_cast<size_t>((x - FRAME) * static_cast<int32_t>(BARS.size()) / inner_width)];
    if (y >= 110 && y < 150) {
        const auto level = static_cast<uint8_t>(255 - (x - FRAME) * 255 / (inner_width - 1));
        return {level, level, level};
    }
    return WHITE;
}

void put_word(std::vector<uint8_t>& bytes, uint32_t value, int length)
{
    for (int i = 0; i < length; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> test_card_bitmap()
{
    const uint32_t row_length = (static_cast<uint32_t>(TEST_CARD_WIDTH) * 3 + 3) / 4 * 4;
    const uint32_t file_size = 54 + row_length * static_cast<uint32_t>(TEST_CARD_HEIGHT);
    std::vector<uint8_t> bytes;
    bytes.reserve(file_size);
    bytes.push_back('B');
    bytes.push_back('M');
    put_word(bytes, file_size, 4);
    put_word(bytes, 0, 4);   // reserved
    put_word(bytes, 54, 4);  // pixels follow the headers
    put_word(bytes, 40, 4);
    put_word(bytes, static_cast<uint32_t>(TEST_CARD_WIDTH), 4);
    put_word(bytes, static_cast<uint32_t>(TEST_CARD_HEIGHT), 4);  // bottom row first
    put_word(bytes, 1, 2);   // planes
    put_word(bytes, 24, 2);  // bits per pixel
    for (int i = 0; i < 6; ++i)
        put_word(bytes, 0, 4);  // no compression, sizes and colours unused
    for (int32_t y = TEST_CARD_HEIGHT - 1; y >= 0; --y) {
        for (int32_t x = 0; x < TEST_CARD_WIDTH; ++x) {
            const Colour pixel = card_pixel(x, y);
            bytes.push_back(pixel.blue);
            bytes.push_back(pixel.green);
            bytes.push_back(pixel.red);
        }
        bytes.resize(bytes.size() + (row_length - static_cast<uint32_t>(TEST_CARD_WIDTH) * 3), 0);
    }
    return bytes;
}

const char* write_test_page(pappl_printer_t* printer, char* buffer, size_t size)
{
    const int descriptor = papplPrinterOpenFile(printer, buffer, size, nullptr, "testpage", "bmp", "w");
    if (descriptor < 0)
        return nullptr;
    const std::vector<uint8_t> card = test_card_bitmap();
    const bool written = write(descriptor, card.data(), card.size()) == static_cast<ssize_t>(card.size());
    close(descriptor);
    return written ? buffer : nullptr;
}

}  // namespace printer_app
