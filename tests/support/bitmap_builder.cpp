/*
 * Builds 24-bit bitmap files in memory so that a test can have a valid one or one with a chosen
 * header field wrong. The header is laid down field by field through little-endian writers, and
 * the pixel rows are appended after it. Finished files can then be read or altered in place by a
 * field's offset and size, cut short, or written to disk. Nothing checks that header and pixels
 * agree, which leaves contradictory files possible.
 */
#include "tests/support/bitmap_builder.h"

#include <fstream>
#include <random>
#include <stdexcept>

namespace test_support {

namespace {

void put_word(std::vector<uint8_t>& bytes, uint16_t value)
{
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void put_dword(std::vector<uint8_t>& bytes, uint32_t value)
{
    put_word(bytes, static_cast<uint16_t>(value));
    put_word(bytes, static_cast<uint16_t>(value >> 16));
}

}  // namespace

Picture random_picture(int32_t width, int32_t height, uint32_t seed)
{
    // The generator's sequence is fixed by the C++ standard and no distribution is used, so one
    // seed gives the same picture with any library.
    std::mt19937 random(seed);
    Picture picture{width, {}};
    for (int32_t y = 0; y < height; ++y) {
        std::vector<Pixel> row;
        for (int32_t x = 0; x < width; ++x) {
            const auto bits = static_cast<uint32_t>(random());
            row.push_back(Pixel{static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                                static_cast<uint8_t>(bits >> 16)});
        }
        picture.rows.push_back(std::move(row));
    }
    return picture;
}

int32_t stored_row_length(int32_t width)
{
    // Rounds up to a multiple of 4: width 1 gives 6 / 4 * 4 = 4, width 4 gives 15 / 4 * 4 = 12.
    return (3 * width + 3) / 4 * 4;
}

std::vector<uint8_t> encode_header(const BitmapHeader& header)
{
    std::vector<uint8_t> bytes;
    put_word(bytes, header.bfType);
    put_dword(bytes, header.bfSize);
    // These two words fill bytes 6 to 9, which puts bfOffBits at offset 10, where BF_OFF_BITS
    // looks for it.
    put_word(bytes, 0);
    put_word(bytes, 0);
    put_dword(bytes, header.bfOffBits);
    put_dword(bytes, header.biSize);
    put_dword(bytes, static_cast<uint32_t>(header.biWidth));
    put_dword(bytes, static_cast<uint32_t>(header.biHeight));
    put_word(bytes, header.biPlanes);
    put_word(bytes, header.biBitCount);
    put_dword(bytes, header.biCompression);
    for (int i = 0; i < 5; ++i)
        put_dword(bytes, 0);  // biSizeImage to biClrImportant: not examined
    return bytes;
}

std::vector<uint8_t> encode_bitmap(const Picture& picture, RowOrder order, BitmapHeader header)
{
    // Zero means "take it from the picture", so a header with a real zero here has to be made with
    // with_field afterwards.
    if (header.biWidth == 0)
        header.biWidth = picture.width;
    if (header.biHeight == 0)
        header.biHeight = order == RowOrder::TOP_DOWN ? -picture.height() : picture.height();
    const int32_t row_length = stored_row_length(picture.width);
    const auto pixel_bytes = static_cast<uint32_t>(row_length) * static_cast<uint32_t>(picture.height());
    if (header.bfSize == 0)
        header.bfSize = header.bfOffBits + pixel_bytes;

    std::vector<uint8_t> bytes = encode_header(header);
    // An offset above 54 leaves a gap of zeros before the pixels; one below 54 cuts the header
    // itself.
    bytes.resize(header.bfOffBits, 0);
    for (int32_t i = 0; i < picture.height(); ++i) {
        // With three rows stored bottom up, i = 0 picks y = 2, the lowest row.
        const int32_t y = order == RowOrder::TOP_DOWN ? i : picture.height() - 1 - i;
        for (const Pixel& pixel : picture.rows[static_cast<size_t>(y)]) {
            bytes.push_back(pixel.blue);
            bytes.push_back(pixel.green);
            bytes.push_back(pixel.red);
        }
        // The padding is counted from picture.width, so each row must hold exactly that many
        // pixels.
        bytes.resize(bytes.size() + static_cast<size_t>(row_length - 3 * picture.width), 0);
    }
    return bytes;
}

uint32_t field_value(const std::vector<uint8_t>& file, HeaderField field)
{
    uint32_t value = 0;
    for (size_t i = 0; i < field.size && field.offset + i < file.size(); ++i)
        value |= uint32_t{file[field.offset + i]} << (8 * i);
    return value;
}

std::vector<uint8_t> with_field(std::vector<uint8_t> file, HeaderField field, uint32_t value)
{
    if (field.offset + field.size > file.size())
        throw std::invalid_argument("the file ends before the header field");
    // Only the field's own bytes are written: 0x12345 in a two-byte field is stored as 0x2345.
    for (size_t i = 0; i < field.size; ++i)
        file[field.offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return file;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> one_pixel_bitmap_with(const std::function<void(BitmapHeader&)>& change)
{
    BitmapHeader header;
    header.bfSize = 58;
    header.biWidth = 1;
    header.biHeight = 1;
    change(header);
    std::vector<uint8_t> file = test_support::encode_header(header);
    // Blue, green, red and one byte of padding bring 54 to 58.
    file.insert(file.end(), {10, 20, 30, 0});
    return file;
}

std::vector<uint8_t> first_bytes_of_valid_bitmap(size_t count)
{
    std::vector<uint8_t> file = one_pixel_bitmap_with([](BitmapHeader&) {});
    // A count above 58 adds zeros at the end.
    file.resize(count);
    return file;
}

}  // namespace test_support
