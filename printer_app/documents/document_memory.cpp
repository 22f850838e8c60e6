#include "printer_app/documents/document_memory.h"

#include <algorithm>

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
