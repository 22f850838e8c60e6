#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bitmap_builder.h"

namespace preview_tests {

// A picture as dots, 3 bytes each (red, green, blue), top line first.
struct Dots {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;

    bool operator==(const Dots&) const = default;
};

// Reads a PNG file back through libpng, converted to 8-bit RGB whatever it holds.
Dots read_png(const std::string& path);

// The picture as the printer draws it: each pixel a scale by scale block.
Dots magnified(const test_support::Picture& picture, int32_t scale);

// The first place two pictures differ, in words, for a failed comparison; empty when equal.
std::string first_difference(const Dots& expected, const Dots& actual);

}  // namespace preview_tests
