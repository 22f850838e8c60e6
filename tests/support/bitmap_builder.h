#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct Pixel {
    uint8_t red, green, blue;
    bool operator==(const Pixel&) const = default;
};

// A picture as a person sees it: rows[0] is the top row, each row left to right.
struct Picture {
    int32_t width = 0;
    std::vector<std::vector<Pixel>> rows;

    int32_t height() const { return static_cast<int32_t>(rows.size()); }
};

Picture random_picture(int32_t width, int32_t height, uint32_t seed);

// The header fields of a 24-bit BMP with a 40-byte info header. Each field can be set to any
// value, so a test changes exactly the one it is about.
struct BitmapHeader {
    uint16_t bfType = 0x4D42;
    uint32_t bfSize = 0;  // 0: the length of the encoded file
    uint32_t bfOffBits = 54;
    uint32_t biSize = 40;
    int32_t biWidth = 0;
    int32_t biHeight = 0;
    uint16_t biPlanes = 1;
    uint16_t biBitCount = 24;
    uint32_t biCompression = 0;
};

enum class RowOrder { BOTTOM_UP, TOP_DOWN };

// Where each header field lies in the file, and its width in bytes (little-endian).
struct HeaderField {
    size_t offset;
    size_t size;
};
inline constexpr HeaderField BF_TYPE{0, 2};
inline constexpr HeaderField BF_SIZE{2, 4};
inline constexpr HeaderField BF_OFF_BITS{10, 4};
inline constexpr HeaderField BI_SIZE{14, 4};
inline constexpr HeaderField BI_WIDTH{18, 4};
inline constexpr HeaderField BI_HEIGHT{22, 4};
inline constexpr HeaderField BI_PLANES{26, 2};
inline constexpr HeaderField BI_BIT_COUNT{28, 2};
inline constexpr HeaderField BI_COMPRESSION{30, 4};

inline constexpr size_t FILE_HEADER_SIZE = 14;
// The file header, the 40-byte info header and the 4 bytes the job reads after it.
inline constexpr size_t HEADERS_SIZE = 58;

// The field's value as stored; bytes past the end of the file count as 0.
uint32_t field_value(const std::vector<uint8_t>& file, HeaderField field);
// The file with the field set to value; the file must hold the field.
std::vector<uint8_t> with_field(std::vector<uint8_t> file, HeaderField field, uint32_t value);

// The picture as a BMP file: headers, pixel rows padded to 4 bytes, in the order asked for.
// Width and height in the header come from the picture unless header sets them (non-zero).
std::vector<uint8_t> encode_bitmap(const Picture& picture, RowOrder order = RowOrder::BOTTOM_UP,
                                   BitmapHeader header = {});

// Just the 54 header bytes, for files that are all header.
std::vector<uint8_t> encode_header(const BitmapHeader& header);

// Bytes of a stored row of width pixels, padding included.
int32_t stored_row_length(int32_t width);

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// A valid 58-byte bitmap of one pixel, with one header field changed by change.
std::vector<uint8_t> one_pixel_bitmap_with(const std::function<void(BitmapHeader&)>& change);

// The first count bytes of that bitmap unchanged: a file cut short.
std::vector<uint8_t> first_bytes_of_valid_bitmap(size_t count);

}  // namespace test_support
