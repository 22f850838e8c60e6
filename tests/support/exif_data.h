#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// EXIF data as cameras and phones write it into pictures, and the pictures' files with it.

namespace test_support {

// EXIF data from its TIFF header on, in either byte order: a first directory of two entries, a
// resolution unit and then the Orientation tag with its value.
std::vector<uint8_t> exif_with_orientation(uint16_t orientation, bool big_endian);

// A JPEG file's bytes with an APP1 segment holding exif (after its "Exif" signature) right
// after the file's start marker.
std::vector<uint8_t> with_exif_segment(const std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& exif);

// The checksum a PNG chunk ends with, over its type and data.
uint32_t png_chunk_checksum(const uint8_t* type_and_data, size_t size);

// A PNG file's bytes with an eXIf chunk holding exif right after its header chunk.
std::vector<uint8_t> with_exif_chunk(const std::vector<uint8_t>& png, const std::vector<uint8_t>& exif);

}  // namespace test_support
