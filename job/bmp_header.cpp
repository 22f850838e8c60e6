/*
 * Builds the two leading BMP records from raw bytes, each field put together from a fixed offset,
 * so struct padding plays no part. Values are passed on unchecked; print_job judges them.
 */
#include "job/bmp_header.h"

namespace {

uint16_t word_at(const uint8_t* bytes, int offset)
{
    // Low byte first: 0x42, 0x4D gives 0x42 | 0x4D00 = 0x4D42.
    return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

uint32_t dword_at(const uint8_t* bytes, int offset)
{
    // The high half is widened before the shift, so a set top bit never lands in a signed int's
    // sign bit.
    return static_cast<uint32_t>(word_at(bytes, offset)) |
           static_cast<uint32_t>(word_at(bytes, offset + 2)) << 16;
}

int32_t signed_dword_at(const uint8_t* bytes, int offset)
{
    // Same bits, read as signed: 0xFFFFFFFF becomes -1.
    return static_cast<int32_t>(dword_at(bytes, offset));
}

}  // namespace

BmpFileHeader decode_file_header(const uint8_t (&bytes)[BMP_FILE_HEADER_SIZE])
{
    return BmpFileHeader{
        .bfType = word_at(bytes, 0),
        .bfSize = signed_dword_at(bytes, 2),
        .bfReserved1 = word_at(bytes, 6),
        .bfReserved2 = word_at(bytes, 8),
        .bfOffBits = dword_at(bytes, 10),
    };
}

BmpInfoBlock decode_info_block(const uint8_t (&bytes)[BMP_INFO_BLOCK_SIZE])
{
    return BmpInfoBlock{
        .biSize = dword_at(bytes, 0),
        .biWidth = signed_dword_at(bytes, 4),
        .biHeight = signed_dword_at(bytes, 8),
        .biPlanes = word_at(bytes, 12),
        .biBitCount = word_at(bytes, 14),
        .biCompression = dword_at(bytes, 16),
        .biSizeImage = signed_dword_at(bytes, 20),
        .biXPelsPerMeter = signed_dword_at(bytes, 24),
        .biYPelsPerMeter = signed_dword_at(bytes, 28),
        .biClrUsed = signed_dword_at(bytes, 32),
        .biClrImportant = signed_dword_at(bytes, 36),
    };
}
