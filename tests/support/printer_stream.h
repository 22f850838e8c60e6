#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bitmap_builder.h"

namespace test_support {

// The bytes a printer should receive, built from the pieces a reader thinks in, each with a
// label, so a mismatch can say where it falls.
class ExpectedStream {
public:
    ExpectedStream& setup();
    // The row command for width and scale, then red, green and blue, each last pixel first.
    ExpectedStream& row(const std::vector<Pixel>& pixels, int16_t scale, const std::string& label);
    ExpectedStream& closing();
    ExpectedStream& raw(const std::vector<uint8_t>& bytes, const std::string& label);

    // Every row of the picture, bottom row first, as the printer receives a whole job.
    ExpectedStream& picture_rows(const Picture& picture, int16_t scale);
    // The first count of those rows: a job that ended early.
    ExpectedStream& bottom_rows(const Picture& picture, int32_t count, int16_t scale);

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    // Where the piece with this label begins: for a test that acts once the printer has taken
    // that many bytes. Throws when there is no such piece.
    size_t start_of(const std::string& label) const;

    // Success, or the first differing offset and the piece it falls in.
    testing::AssertionResult matches(const std::vector<uint8_t>& actual) const;

private:
    struct Piece {
        size_t start;
        std::string label;
    };
    std::vector<uint8_t> bytes_;
    std::vector<Piece> pieces_;
};

std::vector<uint8_t> bytes_of(const std::string& text);

}  // namespace test_support
