#include "printer_app/documents/document_memory.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace printer_app {

namespace {

uint64_t round_up(uint64_t value, uint64_t multiple)
{
    return multiple == 0 ? value : (value + multiple - 1) / multiple * multiple;
}

// A block of 8 x 8 coefficients of 2 bytes each.
constexpr uint64_t BLOCK_BYTES = DCTSIZE2 * sizeof(JCOEF);

}  // namespace

size_t jpeg_decoding_memory(jpeg_decompress_struct& decoder, int depth)
{
    const uint64_t pixels = uint64_t{decoder.output_width} * decoder.output_height * static_cast<uint64_t>(depth);
    // A file of more than one scan is read whole into coefficient arrays before its first row
    // comes out; a single interleaved scan is decoded a row of blocks at a time.
    const bool whole_picture = jpeg_has_multiple_scans(&decoder) != 0;
    const auto most_down = static_cast<uint64_t>(std::max(decoder.max_v_samp_factor, 1));
    uint64_t library = 0;
    for (int index = 0; index < decoder.num_components; ++index) {
        const jpeg_component_info& component = decoder.comp_info[index];
        const uint64_t across = round_up(component.width_in_blocks, static_cast<uint64_t>(component.h_samp_factor));
        const uint64_t down = whole_picture ? round_up(component.height_in_blocks,
                                                       static_cast<uint64_t>(component.v_samp_factor))
                                            : static_cast<uint64_t>(component.v_samp_factor);
        library += across * down * BLOCK_BYTES;
        // The rows between the inverse transform and the colour conversion: a few row groups
        // of the component at no more than its full size, one byte a sample.
        library += 6 * across * DCTSIZE * most_down * DCTSIZE;
    }
    // The upsampled and converted rows of the output.
    library += uint64_t{decoder.output_width} * most_down * DCTSIZE *
               (static_cast<uint64_t>(decoder.num_components) + static_cast<uint64_t>(depth));
    if (decoder.out_color_space == JCS_CMYK)
        library += uint64_t{decoder.output_width} * JPEG_ROWS_A_CALL * 4;
    const uint64_t total = pixels + library;
    return total > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(total);
}

size_t png_decoding_memory(uint32_t width, uint32_t height, size_t source_pixel_bytes, size_t depth)
{
    const uint64_t pixels = uint64_t{width} * height * depth;
    // The decoder's row and the one before it, as stored, and the simplified reader's own.
    const uint64_t rows = 4 * (uint64_t{width} * source_pixel_bytes + 1);
    const uint64_t total = pixels + rows;
    return total > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(total);
}

size_t pdf_page_memory(size_t width, size_t height, size_t depth)
{
    // The library's bitmap rows are padded to 4 bytes.
    const uint64_t bitmap = uint64_t{height} * round_up(uint64_t{width} * depth, 4);
    const uint64_t total = 2 * bitmap + uint64_t{width} * height * depth;
    return total > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(total);
}

std::string png_chunk_refusal(std::FILE* file, bool& format_error)
{
    format_error = false;
    const long start = std::ftell(file);
    if (start < 0 || std::fseek(file, 0, SEEK_END) != 0)
        return {};
    const long end = std::ftell(file);
    if (end < 0 || std::fseek(file, 0, SEEK_SET) != 0)
        return {};
    const auto file_size = static_cast<uint64_t>(end);
    std::string refusal;
    // What is no PNG at all libpng names itself.
    static constexpr uint8_t SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t signature[sizeof SIGNATURE];
    const bool png = std::fread(signature, 1, sizeof signature, file) == sizeof signature &&
                     std::memcmp(signature, SIGNATURE, sizeof SIGNATURE) == 0;
    for (uint64_t at = 8; png && at + 8 <= file_size;) {
        uint8_t head[8];
        if (std::fread(head, 1, sizeof head, file) != sizeof head)
            break;
        const uint64_t length = uint64_t{head[0]} << 24 | uint64_t{head[1]} << 16 | uint64_t{head[2]} << 8 | head[3];
        std::string type(reinterpret_cast<const char*>(head + 4), 4);
        for (char& letter : type)
            letter = std::isprint(static_cast<unsigned char>(letter)) ? letter : '?';
        // Its length, type and checksum beside the bytes.
        if (at + 12 + length > file_size) {
            // The pixels of a file cut short are read as far as they go; libpng says so.
            if (type != "IDAT") {
                format_error = true;
                refusal = "Damaged PNG image: its " + type + " chunk claims " + std::to_string(length) +
                          " bytes, more than the file holds";
            }
            break;
        }
        if (type != "IDAT" && length > DOCUMENT_MEMORY_LIMIT) {
            refusal = over_memory_limit_message("A PNG image's " + type + " chunk", static_cast<size_t>(length));
            break;
        }
        if (type == "IEND")
            break;
        at += 12 + length;
        if (std::fseek(file, static_cast<long>(length) + 4, SEEK_CUR) != 0)
            break;
    }
    std::fseek(file, start, SEEK_SET);
    return refusal;
}

std::string over_memory_limit_message(const char* kind, size_t width, size_t height, size_t needed)
{
    return over_memory_limit_message(std::string(kind) + " image of " + std::to_string(width) + "x" +
                                         std::to_string(height) + " pixels",
                                     needed);
}

std::string over_memory_limit_message(const std::string& what, size_t needed)
{
    constexpr size_t MEBIBYTE = size_t{1} << 20;
    return what + " needs " + std::to_string((needed + MEBIBYTE - 1) / MEBIBYTE) +
           " MiB of memory to print, over the limit of " +
           std::to_string(DOCUMENT_MEMORY_LIMIT / MEBIBYTE) + " MiB a document";
}

}  // namespace printer_app
