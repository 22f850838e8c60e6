// Writes the document fuzzers' seeds into DIR/jpeg, DIR/png, DIR/stream, DIR/pdf and DIR/geometry: small
// pictures of each kind the decoders take (baseline and progressive, grey and colour, each
// sampling, CMYK and YCCK; PNG of each colour type, 16-bit, interlaced, transparent; either with
// EXIF orientations, whole or cut, in either byte order), headers that claim far more than a
// document's memory, printer streams complete, cut and malformed, and PDF documents (drawn
// shapes, text, an inline picture, turned pages, a cross-reference table to rebuild). Each picture
// seed starts with the bytes that choose its page (picture_job_check.h).
#include <cstdio>  // jpeglib.h needs FILE and size_t before it
#include <jpeglib.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "printer/printer_commands.h"
#include "tests/fuzz/picture_job_check.h"
#include "tests/support/exif_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The target directory must already exist, since opening a file does not create it; main makes all
// five first. Binary mode keeps bytes equal to a newline from being translated on platforms that
// do so.
void write(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Puts the four page-choosing bytes in front of the picture file, so any offset into the file
// itself moves by 4. Damage to a picture is therefore done before this call.
Bytes with_page(const Bytes& file, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    Bytes bytes = {a, b, c, d};
    bytes.insert(bytes.end(), file.begin(), file.end());
    return bytes;
}

// A repeatable pattern: a slope of 7 per step across and 13 per step down, 85 between planes, and
// 64 more in alternate 16 x 16 squares, which adds sharp edges. The sum wraps at 256: x 20, y 3,
// plane 1 gives 140 + 39 + 85 + 64 = 328, stored as 72.
uint8_t sample(int x, int y, int plane)
{
    return static_cast<uint8_t>(x * 7 + y * 13 + plane * 85 + ((x ^ y) & 16) * 4);
}

// components 4 is CMYK, stored as YCCK when asked.
Bytes jpeg(int width, int height, int components, bool progressive, int luma_sampling, bool ycck = false)
{
    jpeg_compress_struct encoder{};
    jpeg_error_mgr errors{};
    // The error manager must be in place before the encoder is created, because creating it can
    // already report an error.
    encoder.err = jpeg_std_error(&errors);
    jpeg_create_compress(&encoder);
    unsigned char* memory = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&encoder, &memory, &size);
    encoder.image_width = static_cast<JDIMENSION>(width);
    encoder.image_height = static_cast<JDIMENSION>(height);
    encoder.input_components = components;
    // The input colour space has to be set before the defaults, which derive the file's own colour
    // space and its components from it.
    encoder.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&encoder);
    // The order from here to the sampling line matters: the defaults would undo an earlier choice
    // of YCCK, choosing YCCK sets the sampling factors anew, and the progressive scan script is
    // built from the colour space in force when it is made.
    if (ycck)
        jpeg_set_colorspace(&encoder, JCS_YCCK);
    jpeg_set_quality(&encoder, 50, TRUE);
    if (progressive)
        jpeg_simple_progression(&encoder);
    // Only the first component's factors are set. In a colour picture the two chroma components
    // stay at 1 x 1, so 2 here stores chroma at half size both ways (4:2:0) and 1 stores it at
    // full size (4:4:4).
    encoder.comp_info[0].h_samp_factor = encoder.comp_info[0].v_samp_factor = luma_sampling;
    jpeg_start_compress(&encoder, TRUE);
    Bytes row(static_cast<size_t>(width * components));
    // The library advances next_scanline as it takes each row, so this loop has no counter of its
    // own and the same row buffer is filled again each time.
    while (encoder.next_scanline < encoder.image_height) {
        for (int x = 0; x < width; ++x)
            for (int plane = 0; plane < components; ++plane)
                row[static_cast<size_t>(x * components + plane)] =
                    sample(x, static_cast<int>(encoder.next_scanline), plane);
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&encoder, rows, 1);
    }
    jpeg_finish_compress(&encoder);
    jpeg_destroy_compress(&encoder);
    // The buffer's address and size are final only once compression has finished, since the
    // library may move the buffer as it grows. Destroying the encoder does not release it, so it
    // is copied and then freed here.
    Bytes bytes(memory, memory + size);
    std::free(memory);
    return bytes;
}

// The file with its frame header's size changed to claim width x height.
Bytes claiming(Bytes bytes, uint16_t width, uint16_t height)
{
    // Starts past the two-byte start marker and looks for a baseline (C0) or progressive (C2)
    // frame header. The bound keeps the last byte written, at + 8, inside the file; without a
    // match the bytes come back unchanged.
    for (size_t at = 2; at + 9 < bytes.size(); ++at) {
        if (bytes[at] == 0xFF && (bytes[at + 1] == 0xC0 || bytes[at + 1] == 0xC2)) {
            // After the marker come two length bytes and one precision byte, then height before
            // width, high byte first. A claimed 20000 is 0x4E20 and is stored as 4E 20.
            bytes[at + 5] = static_cast<uint8_t>(height >> 8), bytes[at + 6] = static_cast<uint8_t>(height);
            bytes[at + 7] = static_cast<uint8_t>(width >> 8), bytes[at + 8] = static_cast<uint8_t>(width);
            break;
        }
    }
    return bytes;
}

void write_to_vector(png_structp writer, png_bytep data, png_size_t length)
{
    // The pointer is the one given to png_set_write_fn, so the vector there must outlive the
    // writer. libpng calls this many times for one file, hence appending.
    auto* bytes = static_cast<Bytes*>(png_get_io_ptr(writer));
    bytes->insert(bytes->end(), data, data + length);
}

Bytes png(uint32_t width, uint32_t height, int colour_type, int bit_depth, int interlace)
{
    Bytes bytes;
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(writer);
    png_set_write_fn(writer, &bytes, write_to_vector, nullptr);
    png_set_IHDR(writer, info, width, height, bit_depth, colour_type, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Sixteen entries are just what 4-bit indices can reach. The three alpha values belong to
    // entries 0 to 2, making them transparent, half transparent and opaque; entries without a
    // value are opaque. Both tables must be set before the header chunks are written.
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
        std::vector<png_color> palette(16);
        for (size_t k = 0; k < palette.size(); ++k)
            palette[k] = {static_cast<png_byte>(k * 16), static_cast<png_byte>(255 - k * 16), static_cast<png_byte>(k * 5)};
        png_set_PLTE(writer, info, palette.data(), static_cast<int>(palette.size()));
        const png_byte alpha[] = {0, 128, 255};
        png_set_tRNS(writer, info, alpha, 3, nullptr);
    }
    png_write_info(writer, info);
    // Gives 7 passes for Adam7 and 1 without interlacing. Every pass is offered all the full rows,
    // and libpng picks out the pixels that belong to it, so the rows must come out the same in
    // each pass.
    const int passes = png_set_interlace_handling(writer);
    Bytes row(png_get_rowbytes(writer, info));
    for (int pass = 0; pass < passes; ++pass) {
        for (uint32_t y = 0; y < height; ++y) {
            // This fills packed bytes, not pixels. In a 4-bit palette row each byte holds two
            // pixels: k 3 and y 2 give byte 5, which is index 0 followed by index 5. So every
            // other pixel is the transparent entry, and no index passes 15.
            for (size_t k = 0; k < row.size(); ++k)
                row[k] = colour_type == PNG_COLOR_TYPE_PALETTE ? static_cast<uint8_t>((k + y) % 16)
                                                               : sample(static_cast<int>(k), static_cast<int>(y), 0);
            png_write_row(writer, row.data());
        }
    }
    png_write_end(writer, info);
    png_destroy_write_struct(&writer, &info);
    return bytes;
}

// A PNG whose header claims width x height, with the data of a small picture after it.
Bytes png_claiming(uint32_t width, uint32_t height)
{
    Bytes bytes = png(8, 8, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE);
    // The signature takes 8 bytes and the header chunk's length and type 8 more, so width starts
    // at 16 and height at 20, high byte first. 16384 is 0x4000 and becomes 00 00 40 00.
    for (int k = 0; k < 4; ++k) {
        bytes[16 + static_cast<size_t>(k)] = static_cast<uint8_t>(width >> (24 - 8 * k));
        bytes[20 + static_cast<size_t>(k)] = static_cast<uint8_t>(height >> (24 - 8 * k));
    }
    // The checksum covers the chunk's type and its 13 data bytes, 12 to 28, and is stored right
    // after them at 29. Left stale, it would make a reader stop at the checksum and never act on
    // the claimed size.
    const uint32_t crc = test_support::png_chunk_checksum(bytes.data() + 12, 17);
    for (int k = 0; k < 4; ++k)
        bytes[29 + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    return bytes;
}

// Builds a printer stream from the printer's own command texts: the set-up, one row per width at
// the given scale, and the closing only when asked. An empty list of widths gives a stream without
// rows.
Bytes stream(const std::vector<int>& widths, int scale, bool closed)
{
    std::string text = std::string(SETUP_RESET) + SETUP_RASTER_FORMAT + SETUP_RATIO + SETUP_ORIGIN;
    Bytes bytes(text.begin(), text.end());
    for (size_t index = 0; index < widths.size(); ++index) {
        char command[ROW_COMMAND_CAPACITY];
        const int length = std::snprintf(command, sizeof command, ROW_COMMAND_FORMAT, static_cast<long>(widths[index]),
                                         scale, scale);
        bytes.insert(bytes.end(), command, command + length);
        // Each pixel takes three bytes. The sixth is forced to 0x1C, the byte a row command starts
        // with, so a reader that searches for commands instead of counting samples goes astray.
        // Rows of one pixel have only three bytes and do not get it.
        for (int k = 0; k < 3 * widths[index]; ++k)
            bytes.push_back(static_cast<uint8_t>(k == 5 ? 0x1C : k * 3 + static_cast<int>(index)));
    }
    // The size of the array includes the string's terminating zero, which is not part of the
    // stream.
    if (closed)
        bytes.insert(bytes.end(), CLOSING_SEQUENCE, CLOSING_SEQUENCE + sizeof CLOSING_SEQUENCE - 1);
    return bytes;
}

// Puts one choice byte in front of the stream, so offsets into the stream must be used before this
// call, as the damaged seeds do.
Bytes with_piece_size(uint8_t choice, const Bytes& bytes)
{
    Bytes result = {choice};
    result.insert(result.end(), bytes.begin(), bytes.end());
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_document_seeds DIR\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    // Directories that already exist are no error, so the program can be run again over the same
    // DIR, replacing files of the same names.
    for (const char* kind : {"jpeg", "png", "stream", "pdf", "geometry"})
        std::filesystem::create_directories(root / kind);

    write(root / "jpeg/baseline-420.seed", with_page(jpeg(40, 30, 3, false, 2), 20, 30, 0, 0));
    write(root / "jpeg/baseline-grey-fill.seed", with_page(jpeg(33, 17, 1, false, 1), 40, 10, 9, 1));
    write(root / "jpeg/progressive-444-landscape.seed", with_page(jpeg(48, 24, 3, true, 1), 12, 60, 4, 2));
    write(root / "jpeg/progressive-420-none.seed", with_page(jpeg(64, 64, 3, true, 2), 63, 63, 12, 0x83));
    // Only the frame header is changed: the data still describes 16 x 16 pixels, so a tiny file
    // claims 400 million.
    write(root / "jpeg/claims-20000.seed", with_page(claiming(jpeg(16, 16, 3, true, 1), 20000, 20000), 20, 20, 0, 0));
    write(root / "jpeg/claims-65500.seed", with_page(claiming(jpeg(16, 16, 3, true, 1), 65500, 65500), 20, 20, 0, 0));
    write(root / "jpeg/baseline-claims-3000.seed", with_page(claiming(jpeg(16, 16, 3, false, 2), 3000, 2000), 5, 5, 1, 3));
    // Half the file is dropped, end marker included, so decoding runs out of data.
    Bytes cut = jpeg(40, 40, 3, true, 2);
    cut.resize(cut.size() / 2);
    write(root / "jpeg/progressive-cut.seed", with_page(cut, 30, 30, 3, 4));

    write(root / "jpeg/cmyk-adobe.seed", with_page(jpeg(24, 20, 4, false, 1), 20, 30, 0, 0));
    write(root / "jpeg/ycck-progressive-grey.seed", with_page(jpeg(30, 18, 4, true, 2, true), 20, 20, 3, 0x80));
    // One picture serves the three EXIF seeds, so they differ in their EXIF data and page choice
    // and not in their pixels.
    const Bytes photo = jpeg(40, 30, 3, false, 2);
    write(root / "jpeg/exif-right-top.seed",
          with_page(test_support::with_exif_segment(photo, test_support::exif_with_orientation(6, true)), 30, 50, 0, 0));
    write(root / "jpeg/exif-transverse-scaled.seed",
          with_page(test_support::with_exif_segment(photo, test_support::exif_with_orientation(7, false)), 8, 8, 6, 2));
    Bytes cut_exif = test_support::exif_with_orientation(8, false);
    cut_exif.resize(cut_exif.size() - 14);  // inside the orientation's entry
    write(root / "jpeg/exif-cut.seed", with_page(test_support::with_exif_segment(photo, cut_exif), 30, 30, 0, 0));

    write(root / "png/rgb.seed", with_page(png(24, 16, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE), 20, 30, 0, 0));
    write(root / "png/grey-16-interlaced.seed", with_page(png(19, 23, PNG_COLOR_TYPE_GRAY, 16, PNG_INTERLACE_ADAM7), 10, 10, 4, 1));
    write(root / "png/rgba-16.seed", with_page(png(12, 40, PNG_COLOR_TYPE_RGB_ALPHA, 16, PNG_INTERLACE_NONE), 40, 5, 9, 2));
    write(root / "png/palette-transparent.seed", with_page(png(30, 30, PNG_COLOR_TYPE_PALETTE, 4, PNG_INTERLACE_ADAM7), 7, 7, 12, 0x84));
    write(root / "png/grey-alpha.seed", with_page(png(9, 9, PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_INTERLACE_NONE), 63, 1, 2, 3));
    const Bytes small_png = png(24, 16, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE);
    write(root / "png/exif-mirrored.seed",
          with_page(test_support::with_exif_chunk(small_png, test_support::exif_with_orientation(2, false)), 20, 30, 0, 0));
    write(root / "png/exif-left-bottom.seed",
          with_page(test_support::with_exif_chunk(small_png, test_support::exif_with_orientation(8, true)), 40, 20, 9, 1));
    write(root / "png/claims-16384.seed", with_page(png_claiming(16384, 16384), 20, 20, 0, 0));
    // An eXIf chunk that claims a gigabyte, which libpng would take into memory before reading it.
    Bytes exif_claiming_more = test_support::with_exif_chunk(small_png, test_support::exif_with_orientation(6, false));
    // The signature (8) and the header chunk (25) end at 33, where the EXIF chunk starts with its
    // four length bytes. Only the length is changed, to 1,090,519,078, while the file stays small.
    for (int k = 0; k < 4; ++k)
        exif_claiming_more[33 + static_cast<size_t>(k)] = static_cast<uint8_t>(0x41000026u >> (24 - 8 * k));
    write(root / "png/exif-claims-a-gigabyte.seed", with_page(exif_claiming_more, 20, 30, 0, 0));

    write(root / "stream/complete.seed", with_piece_size(0, stream({4, 1, 12}, 8, true)));
    write(root / "stream/widest.seed", with_piece_size(3, stream({1280, 1280}, 1, true)));
    write(root / "stream/unclosed.seed", with_piece_size(1, stream({4, 4}, 2, false)));
    Bytes short_row = stream({4, 4}, 3, true);
    // Taking one byte out moves all that follows forward by one, while the commands still announce
    // their old widths.
    short_row.erase(short_row.begin() + 50);
    write(root / "stream/short-row.seed", with_piece_size(7, short_row));
    Bytes bad = stream({5, 5, 5}, 1, true);
    // Overwriting keeps the length, so every other byte stays at its offset.
    bad[60] = 'X';
    write(root / "stream/malformed.seed", with_piece_size(200, bad));
    // Pages one after another, as a job of several sends them; the last cut off.
    Bytes several = stream({1280, 1280, 600}, 1, true);
    const Bytes second = stream({3, 7}, 8, true);
    several.insert(several.end(), second.begin(), second.end());
    // Left unclosed, this stream ends with a row of 160 pixels, 480 sample bytes. Dropping 100
    // below leaves 380 of them, so the input ends inside a row.
    const Bytes third = stream({160, 160}, 8, false);
    several.insert(several.end(), third.begin(), third.end() - 100);
    write(root / "stream/pages.seed", with_piece_size(9, several));

    // Without offsets in a cross-reference table: the library finds the objects itself.
    const auto pdf = [](uint8_t choice, const std::string& pages, const std::vector<std::string>& contents) {
        std::string text = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages "
                           "/Kids [" + pages + "] /Count " + std::to_string(contents.size()) + " >> endobj\n";
        // Content streams are numbered from 10, clear of the catalogue (1), the page tree (2) and
        // the page objects (3 and 4). The length counts bytes, so contents may hold zeros.
        for (size_t page = 0; page < contents.size(); ++page)
            text += std::to_string(10 + page) + " 0 obj << /Length " + std::to_string(contents[page].size()) +
                    " >>\nstream\n" + contents[page] + "\nendstream endobj\n";
        text += "trailer << /Root 1 0 R >>\n%%EOF\n";
        // Three bytes stand in front of the document itself, so its header starts at offset 3.
        Bytes bytes = {choice, 90, 120};
        bytes.insert(bytes.end(), text.begin(), text.end());
        return bytes;
    };
    const std::string page_one =
        "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 10 0 R /Resources << /Font << /F1 "
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >> endobj\n";
    const std::string page_two =
        "4 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] /Rotate 90 /Contents 11 0 R >> endobj\n";
    Bytes shapes = pdf(0x02, "3 0 R 4 0 R", {"1 0 0 rg 0 700 612 92 re f BT /F1 24 Tf 72 600 Td (Voltena) Tj ET",
                                              "0 0 1 RG 10 w 20 20 m 800 570 l S"});
    const std::string objects = page_one + page_two;
    // The trailer and end marker written by the lambda are exactly 32 bytes, so this puts the page
    // objects just before them. Changing that text means changing this number, here and for the
    // inline picture.
    shapes.insert(shapes.end() - 32, objects.begin(), objects.end());
    write(root / "pdf/shapes-text-turned.seed", shapes);
    // An inline 4 x 2 picture, its samples holding zero bytes.
    static constexpr char SAMPLES[] = "\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\xff"
                                      "\x00\x00\x00\x80\x80\x80\xff\xff\x00\x00\xff\xff";
    // The 24 sample bytes (4 x 2 pixels of 3) are passed with their length, since a plain C string
    // would end at the first zero, after one byte.
    Bytes picture = pdf(0x51, "3 0 R", {"q 200 0 0 100 50 50 cm BI /W 4 /H 2 /CS /RGB /BPC 8 ID " +
                                         std::string(SAMPLES, sizeof SAMPLES - 1) + " EI Q"});
    picture.insert(picture.end() - 32, page_one.begin(), page_one.end());
    write(root / "pdf/inline-picture-grey-none.seed", picture);
    Bytes cut_pdf = shapes;
    // The lost third includes the trailer, so nothing names the root object any more.
    cut_pdf.resize(cut_pdf.size() * 2 / 3);
    write(root / "pdf/cut.seed", cut_pdf);

    // Sizes are two-byte numbers, high byte first: 0x0FC0 is 15 * 256 + 192 = 4032. Entries differ
    // in length on purpose, as the last three carry a thirteenth byte that the first four leave
    // out.
    const Bytes geometry[] = {
        {0x0F, 0xC0, 0x0B, 0xD0, 1, 0x04, 0xD8, 0x06, 0xD9, 3, 0, 0},    // 4032 x 3024 on A4 at 150 dpi
        {0x00, 0x10, 0x00, 0x40, 0, 0x00, 0x80, 0x00, 0x80, 13, 2, 60},  // none, landscape, with a resolution
        {0x01, 0x00, 0x00, 0x10, 1, 0x00, 0x20, 0x01, 0x00, 9, 34, 0},   // fill, margins wider than the page
        {0x07, 0xFF, 0x00, 0x00, 1, 0x05, 0x00, 0x07, 0x00, 4, 3, 1},    // one pixel tall, reverse landscape
        {0x0F, 0xC0, 0x0B, 0xD0, 1, 0x04, 0xD8, 0x06, 0xD9, 3, 0, 0, 5},  // a phone's photo, stored turned
        {0x00, 0x01, 0x00, 0x30, 0, 0x00, 0x40, 0x00, 0x80, 1, 2, 0, 4},  // one pixel wide, stored mirrored diagonally
        {0x00, 0x30, 0x00, 0x20, 1, 0x00, 0x80, 0x00, 0x80, 6, 4, 0, 6},  // mirrored across the other diagonal
    };
    // Files are numbered by place in the table, so a new entry belongs at the end; one put in the
    // middle would rename those after it.
    int index = 0;
    for (const Bytes& seed : geometry)
        write(root / ("geometry/choice-" + std::to_string(index++) + ".seed"), seed);
    return 0;
}
