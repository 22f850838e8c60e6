#include "printer_app/documents/exif_orientation.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace printer_app {

namespace {

constexpr uint16_t ORIENTATION_TAG = 0x0112;
constexpr uint16_t SHORT_TYPE = 3;
// EXIF data past this is not read: a JPEG segment holds no more, and the orientation sits in the
// first directory, near the start.
constexpr size_t MOST_EXIF_BYTES = 65536;
// Segments or chunks looked through before the picture data; a photo's EXIF comes first or
// nearly, and a file of empty ones goes no further.
constexpr int MOST_BLOCKS = 1024;

class TiffReader {
public:
    TiffReader(const uint8_t* data, size_t size, bool big_endian) : data_(data), size_(size), big_(big_endian) {}

    // The 2 or 4 bytes at offset, if they are all inside the data.
    bool u16(uint64_t offset, uint32_t& value) const { return read(offset, 2, value); }
    bool u32(uint64_t offset, uint32_t& value) const { return read(offset, 4, value); }

private:
    bool read(uint64_t offset, unsigned length, uint32_t& value) const
    {
        if (offset > size_ || size_ - offset < length)
            return false;
        value = 0;
        for (unsigned k = 0; k < length; ++k) {
            const uint32_t byte = data_[offset + (big_ ? k : length - 1 - k)];
            value = value << 8 | byte;
        }
        return true;
    }

    const uint8_t* data_;
    size_t size_;
    bool big_;
};

bool read_bytes(std::FILE* file, uint8_t* into, size_t count)
{
    return std::fread(into, 1, count, file) == count;
}

uint32_t big_endian_32(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

constexpr uint8_t EXIF_SIGNATURE[] = {'E', 'x', 'i', 'f', 0, 0};

// The orientation in the next count bytes of file, EXIF data (as many of them as are kept);
// some writers put a JPEG segment's signature ahead of a PNG's.
StoredOrientation read_exif(std::FILE* file, uint64_t count)
{
    std::vector<uint8_t> data(static_cast<size_t>(std::min<uint64_t>(count, MOST_EXIF_BYTES)));
    if (!read_bytes(file, data.data(), data.size()))
        return StoredOrientation::TOP_LEFT;
    size_t skip = 0;
    if (data.size() >= sizeof EXIF_SIGNATURE && std::memcmp(data.data(), EXIF_SIGNATURE, sizeof EXIF_SIGNATURE) == 0)
        skip = sizeof EXIF_SIGNATURE;
    return exif_orientation(data.data() + skip, data.size() - skip);
}

// Runs scan on file from its start and puts file back where it was.
template <typename Scan>
StoredOrientation scanned(std::FILE* file, Scan scan)
{
    const long start = std::ftell(file);
    if (start < 0)
        return StoredOrientation::TOP_LEFT;
    const StoredOrientation orientation = scan();
    std::clearerr(file);
    std::fseek(file, start, SEEK_SET);
    return orientation;
}

}  // namespace

void stored_position(StoredOrientation orientation, int64_t width, int64_t height, int64_t x, int64_t y,
                     int64_t& stored_x, int64_t& stored_y)
{
    switch (orientation) {
    case StoredOrientation::TOP_RIGHT:
        stored_x = width - 1 - x, stored_y = y;
        break;
    case StoredOrientation::BOTTOM_RIGHT:
        stored_x = width - 1 - x, stored_y = height - 1 - y;
        break;
    case StoredOrientation::BOTTOM_LEFT:
        stored_x = x, stored_y = height - 1 - y;
        break;
    case StoredOrientation::LEFT_TOP:  // the stored rows are the upright columns
        stored_x = y, stored_y = x;
        break;
    case StoredOrientation::RIGHT_TOP:  // the first stored row is the upright right edge
        stored_x = y, stored_y = height - 1 - x;
        break;
    case StoredOrientation::RIGHT_BOTTOM:
        stored_x = width - 1 - y, stored_y = height - 1 - x;
        break;
    case StoredOrientation::LEFT_BOTTOM:  // the first stored row is the upright left edge
        stored_x = width - 1 - y, stored_y = x;
        break;
    default:
        stored_x = x, stored_y = y;
        break;
    }
}

StoredOrientation exif_orientation(const uint8_t* tiff, size_t size)
{
    if (size < 8 || !((tiff[0] == 'I' && tiff[1] == 'I') || (tiff[0] == 'M' && tiff[1] == 'M')))
        return StoredOrientation::TOP_LEFT;
    const TiffReader reader(tiff, size, tiff[0] == 'M');
    uint32_t magic = 0, directory = 0, entries = 0;
    if (!reader.u16(2, magic) || magic != 42 || !reader.u32(4, directory) || !reader.u16(directory, entries))
        return StoredOrientation::TOP_LEFT;
    for (uint64_t entry = 0; entry < entries; ++entry) {
        const uint64_t at = uint64_t{directory} + 2 + 12 * entry;
        uint32_t tag = 0, type = 0, count = 0, value = 0;
        if (!reader.u16(at, tag) || !reader.u16(at + 2, type) || !reader.u32(at + 4, count) ||
            !reader.u16(at + 8, value))
            break;
        if (tag != ORIENTATION_TAG)
            continue;
        if (type == SHORT_TYPE && count >= 1 && value >= 1 && value <= 8)
            return static_cast<StoredOrientation>(value);
        break;
    }
    return StoredOrientation::TOP_LEFT;
}

StoredOrientation jpeg_file_orientation(std::FILE* file)
{
    return scanned(file, [file] {
        uint8_t start[2];
        if (!read_bytes(file, start, 2) || start[0] != 0xFF || start[1] != 0xD8)
            return StoredOrientation::TOP_LEFT;
        for (int block = 0; block < MOST_BLOCKS; ++block) {
            int marker = std::fgetc(file);
            if (marker != 0xFF)
                break;
            while (marker == 0xFF)  // fill bytes before the marker's code
                marker = std::fgetc(file);
            // The picture data, its end, or no more file.
            if (marker == 0xDA || marker == 0xD9 || marker == EOF)
                break;
            if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01)  // codes without a length
                continue;
            uint8_t length_bytes[2];
            if (!read_bytes(file, length_bytes, 2))
                break;
            const unsigned length = static_cast<unsigned>(length_bytes[0] << 8 | length_bytes[1]);
            if (length < 2)
                break;
            if (marker == 0xE1 && length - 2 >= sizeof EXIF_SIGNATURE) {
                uint8_t signature[sizeof EXIF_SIGNATURE];
                if (!read_bytes(file, signature, sizeof signature))
                    break;
                if (std::memcmp(signature, EXIF_SIGNATURE, sizeof signature) == 0)
                    return read_exif(file, length - 2 - sizeof signature);
                if (std::fseek(file, static_cast<long>(length - 2 - sizeof signature), SEEK_CUR) != 0)
                    break;
            } else if (std::fseek(file, static_cast<long>(length - 2), SEEK_CUR) != 0) {
                break;
            }
        }
        return StoredOrientation::TOP_LEFT;
    });
}

StoredOrientation png_file_orientation(std::FILE* file)
{
    return scanned(file, [file] {
        static constexpr uint8_t PNG_SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        uint8_t signature[sizeof PNG_SIGNATURE];
        if (!read_bytes(file, signature, sizeof signature) || std::memcmp(signature, PNG_SIGNATURE, sizeof signature) != 0)
            return StoredOrientation::TOP_LEFT;
        for (int block = 0; block < MOST_BLOCKS; ++block) {
            uint8_t head[8];
            if (!read_bytes(file, head, sizeof head))
                break;
            const uint32_t length = big_endian_32(head);
            if (length > 0x7FFFFFFFu || std::memcmp(head + 4, "IDAT", 4) == 0 || std::memcmp(head + 4, "IEND", 4) == 0)
                break;
            if (std::memcmp(head + 4, "eXIf", 4) == 0)
                return read_exif(file, length);
            if (std::fseek(file, static_cast<long>(length) + 4, SEEK_CUR) != 0)
                break;
        }
        return StoredOrientation::TOP_LEFT;
    });
}

}  // namespace printer_app
