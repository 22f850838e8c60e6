#include "printer_app/documents/document_memory.h"

#include <gtest/gtest.h>
#include <jerror.h>
#include <malloc.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/printer_app/documents.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/exif_data.h"

// The memory a picture is estimated to take against what the JPEG library really takes, and
// the library's own limit, the second line behind the estimate.

namespace {

enum class Scans { BASELINE, PROGRESSIVE };

struct Encoding {
    const char* name;
    int width, height;
    Scans scans;
    int luma_sampling;  // 1: 4:4:4, 2: 4:2:0
    int scale_eighths;  // the size it is decoded at
};

std::vector<uint8_t> encode(const Encoding& encoding)
{
    return printer_app_tests::jpeg_of(test_support::random_picture(encoding.width, encoding.height, 21),
                                      {.progressive = encoding.scans == Scans::PROGRESSIVE,
                                       .luma_sampling = encoding.luma_sampling,
                                       .quality = 75});
}

struct Escape {
    jpeg_error_mgr manager{};
    std::jmp_buf escape{};
    int code = 0;
};

[[noreturn]] void escape_on_error(j_common_ptr decoder)
{
    auto* escape = reinterpret_cast<Escape*>(decoder->err);
    escape->code = decoder->err->msg_code;
    std::longjmp(escape->escape, 1);
}

size_t heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct Decoded {
    size_t estimate = 0;
    size_t pixel_bytes = 0;
    size_t library_bytes = 0;  // what the library held once it had started, measured
    int error = 0;             // the library's error code, 0 if none
};

// Decodes the file into RGB at the encoding's scale; with library_limit, the library's own
// limit is that many bytes.
Decoded decode(const std::vector<uint8_t>& file, int scale_eighths, long library_limit = 0)
{
    Decoded decoded;
    jpeg_decompress_struct decoder{};
    Escape escape;
    decoder.err = jpeg_std_error(&escape.manager);
    escape.manager.error_exit = escape_on_error;
    jpeg_create_decompress(&decoder);
    std::vector<uint8_t> pixels;
    if (setjmp(escape.escape) == 0) {
        jpeg_mem_src(&decoder, file.data(), file.size());
        jpeg_read_header(&decoder, TRUE);
        decoder.out_color_space = JCS_RGB;
        decoder.scale_num = static_cast<unsigned>(scale_eighths);
        decoder.scale_denom = 8;
        jpeg_calc_output_dimensions(&decoder);
        decoded.estimate = printer_app::jpeg_decoding_memory(decoder, 3);
        decoded.pixel_bytes = size_t{decoder.output_width} * decoder.output_height * 3;
        pixels.resize(decoded.pixel_bytes);
        decoder.mem->max_memory_to_use = library_limit;
        const size_t before = heap_in_use();
        jpeg_start_decompress(&decoder);
        while (decoder.output_scanline < decoder.output_height) {
            JSAMPROW rows[] = {pixels.data() + size_t{decoder.output_scanline} * decoder.output_width * 3};
            jpeg_read_scanlines(&decoder, rows, 1);
            if (decoder.output_scanline == 1)
                decoded.library_bytes = heap_in_use() - before;
        }
        jpeg_finish_decompress(&decoder);
    }
    decoded.error = escape.code;
    jpeg_destroy_decompress(&decoder);
    return decoded;
}

const Encoding ENCODINGS[] = {
    {"baseline 4:2:0 at full size", 3000, 2000, Scans::BASELINE, 2, 8},
    {"baseline 4:4:4 at 1/8", 3000, 2000, Scans::BASELINE, 1, 1},
    {"progressive 4:4:4 at full size", 3000, 2000, Scans::PROGRESSIVE, 1, 8},
    {"progressive 4:2:0 at 1/4", 3001, 1999, Scans::PROGRESSIVE, 2, 2},
    {"progressive 4:4:4 at 1/8, one row of blocks", 4000, 8, Scans::PROGRESSIVE, 1, 1},
};

TEST(DocumentMemory, TheJpegEstimateHoldsWhatTheLibraryTakesAndThePixels)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the library's memory is measured with the C library's mallinfo2, which does not see the "
                    "address sanitizer's allocator";
#endif
    for (const Encoding& encoding : ENCODINGS) {
        const Decoded decoded = decode(encode(encoding), encoding.scale_eighths);
        ASSERT_EQ(decoded.error, 0) << encoding.name;
        EXPECT_GE(decoded.estimate, decoded.pixel_bytes + decoded.library_bytes) << encoding.name;
        // Not so loose that it refuses ordinary pictures: within the pixels and four times the
        // library's own.
        EXPECT_LE(decoded.estimate, decoded.pixel_bytes + 4 * decoded.library_bytes + 1024 * 1024) << encoding.name;
        if (encoding.scans == Scans::PROGRESSIVE) {
            EXPECT_GE(decoded.estimate - decoded.pixel_bytes,
                      size_t{2} * static_cast<size_t>(encoding.width) * static_cast<size_t>(encoding.height))
                << encoding.name << ": the whole picture's coefficients";
        }
    }
}

TEST(DocumentMemory, TheLibrarysOwnLimitStopsAProgressiveFileThatNeedsMore)
{
    const std::vector<uint8_t> file = encode({"progressive", 2000, 1500, Scans::PROGRESSIVE, 1, 8});
    // The coefficients alone are 18 MB.
    EXPECT_EQ(decode(file, 1, 4L << 20).error, JERR_NO_BACKING_STORE);
    EXPECT_EQ(decode(file, 1, 64L << 20).error, 0);
}

TEST(DocumentMemory, ThePngEstimateIsThePictureAndTheDecodersRows)
{
    EXPECT_EQ(printer_app::png_decoding_memory(16384, 16384, 3, 3), size_t{16384} * 16384 * 3 + 4 * (16384 * 3 + 1));
    EXPECT_GT(printer_app::png_decoding_memory(16384, 16384, 3, 3), printer_app::DOCUMENT_MEMORY_LIMIT);
    EXPECT_LT(printer_app::png_decoding_memory(6000, 4000, 8, 3), printer_app::DOCUMENT_MEMORY_LIMIT)
        << "a 24-megapixel picture of 16-bit samples with alpha";
    EXPECT_GT(printer_app::png_decoding_memory(1000000, 1000000, 8, 1), printer_app::DOCUMENT_MEMORY_LIMIT);
}

TEST(DocumentMemory, TheRefusalNamesTheSizeTheNeedAndTheLimit)
{
    EXPECT_EQ(printer_app::over_memory_limit_message("PNG", 16384, 16384, 805502976),
              "PNG image of 16384x16384 pixels needs 769 MiB of memory to print, over the limit of 200 MiB a document");
}

// A PNG's chunks as libpng would take them into memory: one that claims more than its file
// holds, or more than a document's share, is refused before libpng reads it.
TEST(DocumentMemory, APngChunkIsRefusedWhenItClaimsMoreThanTheFileOrTheLimit)
{
    const std::vector<uint8_t> picture = printer_app_tests::png_of(test_support::random_picture(24, 16, 3));
    const std::vector<uint8_t> with_exif =
        test_support::with_exif_chunk(picture, test_support::exif_with_orientation(6, false));
    // The eXIf chunk's length, after the signature and the header chunk.
    const auto claiming = [&with_exif](uint32_t length) {
        std::vector<uint8_t> bytes(with_exif.begin(), with_exif.begin() + 33);
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(length >> shift));
        bytes.insert(bytes.end(), with_exif.begin() + 37, with_exif.end());
        return bytes;
    };
    std::vector<uint8_t> cut_pixels = picture;
    cut_pixels.resize(picture.size() - 20);
    // A chunk that claims more than the limit and is all there: the file is sparse, the rest of
    // the chunk a hole.
    constexpr uint32_t OVER_LIMIT = static_cast<uint32_t>(printer_app::DOCUMENT_MEMORY_LIMIT) + 1;
    std::vector<uint8_t> huge = claiming(OVER_LIMIT);
    huge.resize(33 + 8);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t extend_to;  // the file's length when longer than bytes
        const char* refusal;
        bool format_error;
    };
    const Case cases[] = {
        {"a whole PNG with EXIF data", with_exif, 0, "", false},
        {"an eXIf chunk claiming a gigabyte", claiming(1090519078), 0,
         "Damaged PNG image: its eXIf chunk claims 1090519078 bytes, more than the file holds", true},
        {"pixels cut short, which libpng reads as far as they go", cut_pixels, 0, "", false},
        {"no PNG at all", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0}, 0, "", false},
        {"an eXIf chunk over the limit", huge, 33 + 12 + size_t{OVER_LIMIT},
         "A PNG image's eXIf chunk needs 201 MiB of memory to print, over the limit of 200 MiB a document", false},
    };
    for (const Case& c : cases) {
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(c.bytes.data(), 1, c.bytes.size(), file), c.bytes.size());
        if (c.extend_to > 0) {
            ASSERT_EQ(ftruncate(fileno(file), static_cast<off_t>(c.extend_to)), 0);
        }
        std::fflush(file);
        std::fseek(file, 5, SEEK_SET);
        bool format_error = !c.format_error;
        EXPECT_EQ(printer_app::png_chunk_refusal(file, format_error), c.refusal) << c.name;
        EXPECT_EQ(format_error, c.format_error) << c.name;
        EXPECT_EQ(std::ftell(file), 5) << c.name << ": the file is left where it was";
        std::fclose(file);
    }
}

}  // namespace
