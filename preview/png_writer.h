#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace preview {

// Draws line y (0 = top) of an RGB picture, 3 bytes a dot, into the span given.
using LineSource = std::function<void(uint64_t y, std::span<uint8_t> line)>;
// Told after each line written: lines done, lines in all.
using LineProgress = std::function<void(uint64_t done, uint64_t total)>;

// The largest side a PNG file can state.
inline constexpr uint64_t PNG_LARGEST_SIDE = 0x7FFFFFFF;

// What becomes of a file already at the picture's path.
enum class ExistingFile { REPLACE, KEEP };

// Writes a width by height 8-bit RGB picture to path as PNG, drawing it a line at a time.
// Returns an empty text on success, otherwise why it failed; a file that failed is removed.
// With KEEP, a file already there fails the write (the path is created exclusively) and stays.
// compression_level: zlib's, from 1 (fastest) to 9; -1 is zlib's default.
std::string write_png(const std::string& path, ExistingFile existing, uint64_t width, uint64_t height,
                      const LineSource& draw_line, const LineProgress& progress = {}, int compression_level = -1);

}  // namespace preview
