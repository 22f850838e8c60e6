#pragma once

#include <pappl/pappl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace printer_app {

// The test page: a card drawn here, so it prints on any installation. It is a 24-bit BMP of
// TEST_CARD_WIDTH x TEST_CARD_HEIGHT pixels, which the magnification rule prints 8 times over,
// 1280 x 1648 dots: the printer's whole row, and the length of US Letter at its 150 dots per
// inch. It shows the row's ends on a ruler in dots, the magnification, and each colour plane
// alone and together.
inline constexpr int32_t TEST_CARD_WIDTH = 160;
inline constexpr int32_t TEST_CARD_HEIGHT = 206;

std::vector<uint8_t> test_card_bitmap();

// Writes the card to a file of the printer's spool directory and returns its name in buffer.
const char* write_test_page(pappl_printer_t* printer, char* buffer, size_t size);

}  // namespace printer_app
