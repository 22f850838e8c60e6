/*
 * Writes a page number and a job serial into a noise picture as bands of grey blocks, and reads
 * them back from the printed result. Encoding turns a number into six digits and paints each as a
 * level. Reading finds the inked rows, decodes one into digits, and accepts them only if encoding
 * the decoded number gives the same six.
 */
#include "tests/printer_app_load/marked_pages.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace printer_app_load {

namespace {

using test_support::Pixel;
using Digits = std::array<int, 6>;

// Far apart, none near white, so that scaling, JPEG and the margins' white never mix them up.
constexpr int LEVELS[4] = {16, 80, 144, 208};
// The levels are 64 apart, so their ranges cannot touch: 44 still reads as 16 and 52 as 80, while
// 48 is refused as neither.
constexpr int LEVEL_TOLERANCE = 28;
// The rows read near each end of the picture: a scaled or compressed band's edge is a few rows
// of blend.
constexpr int ROWS_TRIED = 16;

// Serial 27 gives 3, 2, 1, 0, 0 and the check digit 6 % 4 = 2. Bits above the tenth are dropped,
// so 1024 would be painted as 0.
Digits serial_digits(int serial)
{
    Digits digits{};
    int sum = 0;
    for (size_t k = 0; k < 5; ++k) {
        digits[k] = (serial >> (2 * k)) & 3;
        sum += digits[k];
    }
    digits[5] = sum % 4;
    return digits;
}

// page must be from 0 to 3, since each digit indexes LEVELS. No page passes as a serial: page 1
// starts 1, 2, 1, 2, 1, whose sum 7 needs the check digit 3, not 2.
Digits page_digits(int page)
{
    return {page, 3 - page, page, 3 - page, page, 3 - page};
}

void paint_band(Picture& picture, int32_t first_row, int32_t end_row, const Digits& digits)
{
    for (int32_t y = first_row; y < end_row; ++y) {
        for (int32_t x = 0; x < picture.width; ++x) {
            const auto level = static_cast<uint8_t>(LEVELS[digits[static_cast<size_t>(x * 6 / picture.width)]]);
            picture.rows[static_cast<size_t>(y)][static_cast<size_t>(x)] = {level, level, level};
        }
    }
}

bool is_white(const Pixel& pixel)
{
    return pixel.red >= 232 && pixel.green >= 232 && pixel.blue >= 232;
}

bool has_ink(const std::vector<Pixel>& row)
{
    return std::any_of(row.begin(), row.end(), [](const Pixel& pixel) { return !is_white(pixel); });
}

// The six digits of a band's row: blocks read at their centres across the row's inked extent.
std::optional<Digits> digits_of(const std::vector<Pixel>& row)
{
    const auto first = std::find_if(row.begin(), row.end(), [](const Pixel& pixel) { return !is_white(pixel); });
    const auto last = std::find_if(row.rbegin(), row.rend(), [](const Pixel& pixel) { return !is_white(pixel); });
    if (first == row.end())
        return std::nullopt;
    const auto start = first - row.begin();
    const auto extent = (row.rend() - last) - start;
    if (extent < 12)
        return std::nullopt;
    Digits digits{};
    for (size_t block = 0; block < 6; ++block) {
        // With ink from column 10 and an extent of 120, the centres are columns 20, 40 and so on
        // to 120.
        const Pixel& pixel = row[static_cast<size_t>(start + (2 * static_cast<long>(block) + 1) * extent / 12)];
        const int darkest = std::min({pixel.red, pixel.green, pixel.blue});
        const int lightest = std::max({pixel.red, pixel.green, pixel.blue});
        if (lightest - darkest > 24)
            return std::nullopt;
        const int grey = (pixel.red + pixel.green + pixel.blue) / 3;
        const auto nearest = std::min_element(std::begin(LEVELS), std::end(LEVELS),
                                              [grey](int a, int b) { return std::abs(a - grey) < std::abs(b - grey); });
        if (std::abs(*nearest - grey) > LEVEL_TOLERANCE)
            return std::nullopt;
        digits[block] = static_cast<int>(nearest - std::begin(LEVELS));
    }
    return digits;
}

std::optional<int> serial_of(const Digits& digits)
{
    int serial = 0;
    for (size_t k = 0; k < 5; ++k)
        serial |= digits[k] << (2 * k);
    // One misread digit changes the sum modulo 4, so the comparison fails and the row is refused.
    return serial_digits(serial) == digits ? std::optional<int>(serial) : std::nullopt;
}

std::optional<int> page_of(const Digits& digits)
{
    return page_digits(digits[0]) == digits ? std::optional<int>(digits[0]) : std::nullopt;
}

}  // namespace

Picture marked_picture(int32_t width, int32_t height, int serial, int page, uint32_t seed)
{
    Picture picture = test_support::random_picture(width, height, seed);
    const int32_t band = height / 4;
    paint_band(picture, 0, band, page_digits(page));
    paint_band(picture, height - band, height, serial_digits(serial));
    return picture;
}

std::optional<PageMark> mark_of(const Picture& printed)
{
    const int32_t height = printed.height();
    int32_t bottom = height - 1;
    while (bottom >= 0 && !has_ink(printed.rows[static_cast<size_t>(bottom)]))
        --bottom;
    int32_t top = 0;
    while (top < height && !has_ink(printed.rows[static_cast<size_t>(top)]))
        ++top;
    PageMark mark;
    // Two rows are skipped at the edge: with bottom at 89, rows 87 down to 72 are tried. On a
    // blank page bottom is -1 and the loop does not run.
    for (int32_t y = bottom - 2; y >= 0 && y > bottom - 2 - ROWS_TRIED && mark.serial < 0; --y) {
        if (const auto digits = digits_of(printed.rows[static_cast<size_t>(y)]); digits)
            mark.serial = serial_of(*digits).value_or(-1);
    }
    if (mark.serial < 0)
        return std::nullopt;
    // If only the bottom band was printed, these rows hold the serial, whose digits never fit the
    // page pattern, so page stays -1.
    for (int32_t y = top + 2; y < height && y < top + 2 + ROWS_TRIED && mark.page < 0; ++y) {
        if (const auto digits = digits_of(printed.rows[static_cast<size_t>(y)]); digits)
            mark.page = page_of(*digits).value_or(-1);
    }
    return mark;
}

}  // namespace printer_app_load
