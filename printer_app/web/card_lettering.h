#pragma once

#include <cstdint>
#include <string_view>

namespace printer_app {

// Capital letters, digits and a few signs in a 5 x 7 pixel face, for the labels of the test card.
// A character the face lacks is drawn as a space.
inline constexpr int32_t GLYPH_WIDTH = 5;
inline constexpr int32_t GLYPH_HEIGHT = 7;
inline constexpr int32_t GLYPH_ADVANCE = GLYPH_WIDTH + 1;  // one blank column between characters

// The width in pixels of text drawn in the face, without the blank column after its last character.
int32_t lettering_width(std::string_view text);

// Whether the pixel at column x of row y is ink when text is drawn with its top left pixel at
// (left, top).
bool lettering_covers(std::string_view text, int32_t left, int32_t top, int32_t x, int32_t y);

}  // namespace printer_app
