/*
 * Builds EXIF data byte by byte and splices it into a copy of a JPEG's or PNG's bytes. The
 * splicing functions copy the file's start, append the new segment or chunk, then copy the
 * remainder. Numbers go through put: those inside the EXIF data take the requested byte order,
 * while segment and chunk fields are big-endian regardless.
 */
#include "tests/support/exif_data.h"

#include <stdexcept>

namespace test_support {

namespace {

// Appends the low length bytes of value: 0x0112 in two bytes becomes 01 12 when big_endian, 12 01
// otherwise.
void put(std::vector<uint8_t>& bytes, uint32_t value, int length, bool big_endian)
{
    for (int k = 0; k < length; ++k) {
        const int shift = 8 * (big_endian ? length - 1 - k : k);
        bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
}

}  // namespace

uint32_t png_chunk_checksum(const uint8_t* type_and_data, size_t size)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t at = 0; at < size; ++at) {
        crc ^= type_and_data[at];
        // Takes the lowest bit first. Subtracting it from 0u gives a mask of all ones when it is
        // set, which applies the polynomial, and zero otherwise.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

std::vector<uint8_t> exif_with_orientation(uint16_t orientation, bool big_endian)
{
    std::vector<uint8_t> bytes = big_endian ? std::vector<uint8_t>{'M', 'M'} : std::vector<uint8_t>{'I', 'I'};
    put(bytes, 42, 2, big_endian);
    put(bytes, 8, 4, big_endian);  // the first directory, right after the header
    put(bytes, 2, 2, big_endian);
    const struct {
        uint16_t tag, value;
    } entries[] = {{0x0128, 2}, {0x0112, orientation}};  // resolution unit: inches; orientation
    for (const auto& entry : entries) {
        put(bytes, entry.tag, 2, big_endian);
        put(bytes, 3, 2, big_endian);  // SHORT
        put(bytes, 1, 4, big_endian);  // one value, held in the entry
        put(bytes, entry.value, 2, big_endian);
        // The value field is four bytes wide, so two zero bytes fill it up.
        put(bytes, 0, 2, big_endian);
    }
    put(bytes, 0, 4, big_endian);  // no next directory
    return bytes;
}

std::vector<uint8_t> with_exif_segment(const std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& exif)
{
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || exif.size() > 65000)
        throw std::invalid_argument("no JPEG, or EXIF data too long for a segment");
    // The start marker, then the segment, then the rest of the file.
    std::vector<uint8_t> bytes = {0xFF, 0xD8, 0xFF, 0xE1};
    bytes.reserve(jpeg.size() + exif.size() + 10);
    // The length counts its own two bytes and the signature's six, so 38 bytes of EXIF data give
    // 46. The 65000 limit above keeps it within 16 bits.
    put(bytes, static_cast<uint32_t>(2 + 6 + exif.size()), 2, true);
    for (const char letter : {'E', 'x', 'i', 'f', '\0', '\0'})
        bytes.push_back(static_cast<uint8_t>(letter));
    bytes.insert(bytes.end(), exif.begin(), exif.end());
    bytes.insert(bytes.end(), jpeg.begin() + 2, jpeg.end());
    return bytes;
}

std::vector<uint8_t> with_exif_chunk(const std::vector<uint8_t>& png, const std::vector<uint8_t>& exif)
{
    constexpr size_t AFTER_HEADER = 8 + 25;  // the signature, then the header chunk
    if (png.size() < AFTER_HEADER)
        throw std::invalid_argument("no PNG");
    // The signature and the header chunk, then the new chunk, then the rest of the file.
    std::vector<uint8_t> bytes(png.begin(), png.begin() + AFTER_HEADER);
    bytes.reserve(png.size() + exif.size() + 12);
    put(bytes, static_cast<uint32_t>(exif.size()), 4, true);
    for (const char letter : {'e', 'X', 'I', 'f'})
        bytes.push_back(static_cast<uint8_t>(letter));
    bytes.insert(bytes.end(), exif.begin(), exif.end());
    const size_t type_at = AFTER_HEADER + 4;
    // The checksum covers type and data but not the length field, hence the start four bytes into
    // the chunk.
    put(bytes, png_chunk_checksum(bytes.data() + type_at, bytes.size() - type_at), 4, true);
    bytes.insert(bytes.end(), png.begin() + AFTER_HEADER, png.end());
    return bytes;
}

}  // namespace test_support
