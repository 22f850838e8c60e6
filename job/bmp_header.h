#pragma once

#include <stdint.h>

// The first 14 bytes of a BMP file.
struct BmpFileHeader {
    uint16_t bfType;
    int32_t bfSize;  // as stored; shown, never trusted
    uint16_t bfReserved1;
    uint16_t bfReserved2;
    uint32_t bfOffBits;  // file offset of the first pixel row
};

// The 44 bytes after the file header: the 40-byte info header, always taken in that layout,
// then 4 bytes that are read and not used.
struct BmpInfoBlock {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;  // rows; negative for a picture stored top row first
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    int32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    int32_t biClrUsed;
    int32_t biClrImportant;
};

inline constexpr uint16_t BMP_FILE_HEADER_SIZE = 14;
inline constexpr uint16_t BMP_INFO_BLOCK_SIZE = 44;
inline constexpr uint16_t BMP_SIGNATURE = 0x4D42;  // "BM", little-endian

// Decode the records from their little-endian bytes.
BmpFileHeader decode_file_header(const uint8_t (&bytes)[BMP_FILE_HEADER_SIZE]);
BmpInfoBlock decode_info_block(const uint8_t (&bytes)[BMP_INFO_BLOCK_SIZE]);
