#include "printer_app/web/test_page.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "printer/printer_commands.h"
#include "printer_app/web/card_lettering.h"
#include "printer_app/page/printer_geometry.h"

namespace printer_app {

namespace {

struct Colour {
    uint8_t red, green, blue;
};

inline constexpr Colour WHITE{255, 255, 255};
inline constexpr Colour BLACK{0, 0, 0};

// The card at the printer's scale: the magnification rule prints a card 160 pixels wide 8 times
// over, so each card pixel is 8 x 8 dots and the card spans the printer's whole row.
inline constexpr int32_t DOTS_PER_CARD_PIXEL = PRINTER_DOTS_PER_ROW / TEST_CARD_WIDTH;
static_assert(DOTS_PER_CARD_PIXEL == LARGEST_SCALE, "the card is drawn for the largest magnification");
static_assert(TEST_CARD_HEIGHT * DOTS_PER_CARD_PIXEL <=
                  dots_for_length(SUPPORTED_MEDIA[0].length, PRINTER_DOTS_PER_INCH),
              "the card fits the first page size at the printer's resolution");

// The card's pixels, top row first, drawn in rectangles and letters on white.
class Card {
public:
    Card() : pixels_(static_cast<size_t>(TEST_CARD_WIDTH * TEST_CARD_HEIGHT), WHITE) {}

    Colour at(int32_t x, int32_t y) const { return pixels_[index(x, y)]; }

    // Rectangles are clipped to the card.
    void fill(int32_t left, int32_t top, int32_t width, int32_t height, Colour colour)
    {
        for (int32_t y = std::max(top, 0); y < std::min(top + height, TEST_CARD_HEIGHT); ++y) {
            for (int32_t x = std::max(left, 0); x < std::min(left + width, TEST_CARD_WIDTH); ++x)
                pixels_[index(x, y)] = colour;
        }
    }

    void letter(std::string_view text, int32_t left, int32_t top)
    {
        for (int32_t y = top; y < top + GLYPH_HEIGHT; ++y) {
            for (int32_t x = left; x < left + lettering_width(text); ++x) {
                if (lettering_covers(text, left, top, x, y))
                    fill(x, y, 1, 1, BLACK);
            }
        }
    }

    void letter_centred(std::string_view text, int32_t centre, int32_t top)
    {
        letter(text, centre - lettering_width(text) / 2, top);
    }

private:
    static size_t index(int32_t x, int32_t y) { return static_cast<size_t>(y * TEST_CARD_WIDTH + x); }

    std::vector<Colour> pixels_;
};

// Inside the frame, where the card's pictures go.
inline constexpr int32_t INNER_LEFT = 1;
inline constexpr int32_t INNER_WIDTH = TEST_CARD_WIDTH - 2;

// What the card is: its title, the printer's row and the magnification, in words. A black square
// in the top left corner shows which way up the page came out.
void draw_heading(Card& card)
{
    card.fill(3, 3, 7, 7, BLACK);
    card.letter_centred("VOLTENA TEST PAGE", TEST_CARD_WIDTH / 2, 3);
    card.letter_centred("1280 DOTS AT 150 DPI", TEST_CARD_WIDTH / 2, 12);
    card.letter_centred("1 PIXEL = 8 X 8 DOTS", TEST_CARD_WIDTH / 2, 21);
}

// A ruler across the whole row: a tick every 10 pixels (80 dots), longer ones every 40 pixels
// labelled with the dot they start at, and the last pixel's tick at the row's end.
void draw_ruler(Card& card, int32_t top)
{
    card.fill(0, top, TEST_CARD_WIDTH, 1, BLACK);
    for (int32_t x = 0; x < TEST_CARD_WIDTH; x += 10)
        card.fill(x, top + 1, 1, x % 40 == 0 ? 6 : 3, BLACK);
    card.fill(TEST_CARD_WIDTH - 1, top + 1, 1, 6, BLACK);
    const int32_t label_top = top + 8;
    card.letter("0", 2, label_top);
    for (int32_t x = 40; x < TEST_CARD_WIDTH; x += 40)
        card.letter_centred(std::to_string(x * DOTS_PER_CARD_PIXEL), x, label_top);
    const std::string end = std::to_string(PRINTER_DOTS_PER_ROW);
    card.letter(end, TEST_CARD_WIDTH - 2 - lettering_width(end), label_top);
}

// The three planes alone, in pairs and all together, at full strength, each bar named by its
// initial: red, green, blue, cyan, magenta, yellow, white, black.
void draw_bars(Card& card, int32_t top, int32_t height)
{
    static constexpr struct {
        Colour colour;
        const char* name;
    } BARS[] = {{{255, 0, 0}, "R"},   {{0, 255, 0}, "G"},   {{0, 0, 255}, "B"},       {{0, 255, 255}, "C"},
                {{255, 0, 255}, "M"}, {{255, 255, 0}, "Y"}, {{255, 255, 255}, "W"}, {{0, 0, 0}, "K"}};
    constexpr int32_t count = static_cast<int32_t>(std::size(BARS));
    card.fill(INNER_LEFT, top - 1, INNER_WIDTH, 1, BLACK);
    card.fill(INNER_LEFT, top + height, INNER_WIDTH, 1, BLACK);
    for (int32_t bar = 0; bar < count; ++bar) {
        const int32_t left = INNER_LEFT + bar * INNER_WIDTH / count;
        const int32_t right = INNER_LEFT + (bar + 1) * INNER_WIDTH / count;
        card.fill(left, top, right - left, height, BARS[bar].colour);
        card.letter_centred(BARS[bar].name, (left + right) / 2, top + height + 3);
    }
}

// Each plane on its own from nothing to full across the row, then all three together: a plane
// that is lost or swapped shows as a ramp in the wrong place or none.
void draw_plane_ramps(Card& card, int32_t top)
{
    static constexpr struct {
        const char* name;
        bool red, green, blue;
    } PLANES[] = {{"RED PLANE", true, false, false},
                  {"GREEN PLANE", false, true, false},
                  {"BLUE PLANE", false, false, true},
                  {"ALL PLANES", true, true, true}};
    constexpr int32_t ramp_height = 12;
    for (const auto& plane : PLANES) {
        card.letter(plane.name, 3, top);
        const int32_t ramp_top = top + GLYPH_HEIGHT + 1;
        for (int32_t x = 0; x < INNER_WIDTH; ++x) {
            const auto level = static_cast<uint8_t>(x * 255 / (INNER_WIDTH - 1));
            const Colour colour{plane.red ? level : uint8_t{0}, plane.green ? level : uint8_t{0},
                                plane.blue ? level : uint8_t{0}};
            card.fill(INNER_LEFT + x, ramp_top, 1, ramp_height, colour);
        }
        top = ramp_top + ramp_height + 2;
    }
}

// Checkerboards of squares one, two and four card pixels across, labelled in dots: the finest
// detail the magnified card can hold is one square of 8 dots.
void draw_magnification(Card& card, int32_t top, int32_t height)
{
    constexpr int32_t board_width = 40;
    constexpr int32_t gap = (INNER_WIDTH - 3 * board_width) / 4;
    for (int32_t board = 0; board < 3; ++board) {
        const int32_t square = 1 << board;
        const int32_t left = INNER_LEFT + gap + board * (board_width + gap);
        card.letter_centred(std::to_string(square * DOTS_PER_CARD_PIXEL) + " DOTS", left + board_width / 2, top);
        const int32_t board_top = top + GLYPH_HEIGHT + 2;
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < board_width; ++x) {
                if ((x / square + y / square) % 2 == 0)
                    card.fill(left + x, board_top + y, 1, 1, BLACK);
            }
        }
    }
}

Card draw_card()
{
    Card card;
    // A frame one pixel (8 dots) wide on every side, so a cut edge shows.
    card.fill(0, 0, TEST_CARD_WIDTH, TEST_CARD_HEIGHT, BLACK);
    card.fill(1, 1, TEST_CARD_WIDTH - 2, TEST_CARD_HEIGHT - 2, WHITE);
    draw_heading(card);
    draw_ruler(card, 31);
    draw_bars(card, 50, 22);
    draw_plane_ramps(card, 85);
    draw_magnification(card, 174, 20);
    return card;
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
    const Card card = draw_card();
    for (int32_t y = TEST_CARD_HEIGHT - 1; y >= 0; --y) {
        for (int32_t x = 0; x < TEST_CARD_WIDTH; ++x) {
            const Colour pixel = card.at(x, y);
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
