/*
 * Builds test documents from pictures, in memory or on disk, and turns printer streams back into
 * pictures, so a test can compare what went in with what came out. The raster writers all end in
 * write_raster, which passes each row through encode_line; the CMYK forms of raster and JPEG both
 * take their inks from append_inks. write_jpeg, write_png and write_pdf save what jpeg_of, png_of
 * and pdf_of return. On the way back, split_pages cuts a job into page streams and
 * picture_of_stream decodes one into a picture that extent_of can search. No state is kept between
 * calls.
 */
#include "tests/printer_app/documents.h"

#include <cups/raster.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "printer/host/stream_parser.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_directory.h"

namespace printer_app_tests {

namespace {

// The PWG type name from which CUPS fills in the header's colour space and bits per pixel.
// write_raster sizes its lines from those bits, so each name must agree with the bytes encode_line
// makes for the same colour.
const char* raster_type_of(RasterColour colour)
{
    switch (colour) {
    case RasterColour::SRGB:
        return "srgb_8";
    case RasterColour::SGRAY:
        return "sgray_8";
    case RasterColour::BLACK_1:
        return "black_1";
    case RasterColour::SGRAY_16:
        return "sgray_16";
    case RasterColour::CMYK_8:
        return "cmyk_8";
    }
    return "";
}

// The pixel as the inks that print it: as much black as its brightest sample leaves, and each
// colour's ink for the rest; inverted, 255 is no ink.
void append_inks(const Pixel& pixel, bool inverted, std::vector<uint8_t>& line)
{
    // {200, 100, 0} has a brightest sample of 200, so its inks are 0, 127 and 255 with 55 of
    // black; inverted, 255, 128, 0 and 200. Pure black has a brightest sample of 0, which would
    // divide by zero, so it gets no coloured ink and 255 of black.
    const int brightest = std::max({pixel.red, pixel.green, pixel.blue});
    const auto ink = [brightest](int sample) { return brightest == 0 ? 0 : (brightest - sample) * 255 / brightest; };
    for (const int amount : {ink(pixel.red), ink(pixel.green), ink(pixel.blue), 255 - brightest})
        line.push_back(static_cast<uint8_t>(inverted ? 255 - amount : amount));
}

// Replaces what line held with one row in the raster's own layout, so the caller can reuse the
// same buffer for every row.
void encode_line(const std::vector<Pixel>& row, RasterColour colour, std::vector<uint8_t>& line)
{
    line.clear();
    if (colour == RasterColour::BLACK_1) {
        // Eight pixels to a byte, rounded up: 10 pixels take 2 bytes. The leftmost pixel is the
        // highest bit, so x = 10 sets 0x20 in byte 1. Bits past the row's end stay 0, which is
        // white.
        line.assign((row.size() + 7) / 8, 0);
        for (size_t x = 0; x < row.size(); ++x)
            if (row[x].red < 128)
                line[x / 8] = static_cast<uint8_t>(line[x / 8] | (0x80 >> (x % 8)));
        return;
    }
    for (const Pixel& pixel : row) {
        if (colour == RasterColour::CMYK_8) {
            append_inks(pixel, false, line);
            continue;
        }
        // The red sample leads in all three remaining types. SGRAY_16 writes it twice, which
        // stretches 0..255 over 0..65535 exactly (0x80 becomes 0x8080) and reads the same in
        // either byte order.
        line.push_back(pixel.red);
        if (colour == RasterColour::SRGB)
            line.insert(line.end(), {pixel.green, pixel.blue});
        else if (colour == RasterColour::SGRAY_16)
            line.push_back(pixel.red);
    }
}

}  // namespace

namespace {

// Writes the file for either raster format; mode alone tells them apart. The pages follow one
// another in a single stream, each a header and then its rows from the top.
void write_raster(const std::string& path, const std::vector<RasterPage>& pages, int dots_per_inch, size_t cut_after,
                  cups_mode_t mode)
{
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0)
        throw std::runtime_error("cannot write " + path);
    cups_raster_t* raster = cupsRasterOpen(descriptor, mode);
    std::vector<uint8_t> line;
    for (const RasterPage& page : pages) {
        cups_page_header2_t header{};
        cupsRasterInitPWGHeader(&header, pwgMediaForPWG(page.media), raster_type_of(page.colour),
                                dots_per_inch, dots_per_inch, "one-sided", "normal");
        // The header was filled in for the whole sheet of the named media; the page is only as
        // large as its picture, so the size is replaced, and the line length that depends on it is
        // worked out again.
        header.cupsWidth = static_cast<unsigned>(page.picture.width);
        header.cupsHeight = static_cast<unsigned>(page.picture.height());
        // Rounded up to whole bytes: 10 pixels take 2 bytes at 1 bit and 30 at 24 bits. It must
        // equal the size of the line encode_line makes, or the rows would not line up with the
        // header.
        header.cupsBytesPerLine = (header.cupsWidth * header.cupsBitsPerPixel + 7) / 8;
        header.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = static_cast<unsigned>(pages.size());
        cupsRasterWriteHeader2(raster, &header);
        for (const std::vector<Pixel>& row : page.picture.rows) {
            encode_line(row, page.colour, line);
            cupsRasterWritePixels(raster, line.data(), static_cast<unsigned>(line.size()));
        }
    }
    cupsRasterClose(raster);
    // Closing the raster stream leaves the descriptor open, so it is closed separately. The cut
    // comes last, when nothing more can be written after it.
    close(descriptor);
    if (cut_after != 0 && truncate(path.c_str(), static_cast<off_t>(cut_after)) != 0)
        throw std::runtime_error("cannot cut " + path);
}

// Gives every picture the same colour and leaves the media at RasterPage's default.
std::vector<RasterPage> typed_pages(const std::vector<Picture>& pages, RasterColour colour)
{
    std::vector<RasterPage> typed;
    for (const Picture& picture : pages)
        typed.push_back({picture, colour});
    return typed;
}

}  // namespace

void write_pwg_raster(const std::string& path, const std::vector<RasterPage>& pages, int dots_per_inch,
                      size_t cut_after)
{
    write_raster(path, pages, dots_per_inch, cut_after, CUPS_RASTER_WRITE_PWG);
}

void write_pwg_raster(const std::string& path, const std::vector<Picture>& pages, int dots_per_inch,
                      RasterColour colour, size_t cut_after)
{
    write_pwg_raster(path, typed_pages(pages, colour), dots_per_inch, cut_after);
}

void write_apple_raster(const std::string& path, const std::vector<Picture>& pages, int dots_per_inch,
                        RasterColour colour)
{
    write_raster(path, typed_pages(pages, colour), dots_per_inch, 0, CUPS_RASTER_WRITE_APPLE);
}

// The order of the calls matters: the input colours must be set before the defaults, which are
// chosen from them, and the defaults before every setting that changes them. An error inside the
// library goes to its standard handler, which ends the process instead of returning here.
std::vector<uint8_t> jpeg_of(const Picture& picture, const JpegEncoding& encoding)
{
    jpeg_compress_struct encoder{};
    jpeg_error_mgr errors{};
    encoder.err = jpeg_std_error(&errors);
    jpeg_create_compress(&encoder);
    // Starting from null and 0, the library allocates the buffer itself and enlarges it as needed.
    // Both variables hold their final values only after jpeg_finish_compress, and the buffer is
    // then this function's to free.
    unsigned char* memory = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&encoder, &memory, &size);
    encoder.image_width = static_cast<JDIMENSION>(picture.width);
    encoder.image_height = static_cast<JDIMENSION>(picture.height());
    const bool cmyk = encoding.colours != JpegColours::RGB;
    encoder.input_components = cmyk ? 4 : 3;
    encoder.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&encoder);
    if (encoding.colours == JpegColours::YCCK_ADOBE)
        jpeg_set_colorspace(&encoder, JCS_YCCK);
    // Choosing a CMYK or YCCK colour space turns the Adobe marker on, so this must come afterwards
    // to turn it off for CMYK_PLAIN.
    encoder.write_Adobe_marker = encoding.colours == JpegColours::CMYK_ADOBE || encoding.colours == JpegColours::YCCK_ADOBE;
    jpeg_set_quality(&encoder, encoding.quality, TRUE);
    // The list of scans is built from the components and colour space, so those must be settled by
    // now.
    if (encoding.progressive)
        jpeg_simple_progression(&encoder);
    // Sampling factors are relative to the largest: 2 here against 1 for the chroma stores the
    // chroma at half the width and height, while 1 stores them all alike. every_component_full
    // then sets every factor to 1, whatever luma_sampling says.
    encoder.comp_info[0].h_samp_factor = encoder.comp_info[0].v_samp_factor = encoding.luma_sampling;
    if (encoding.every_component_full) {
        for (int component = 0; component < encoder.num_components; ++component)
            encoder.comp_info[component].h_samp_factor = encoder.comp_info[component].v_samp_factor = 1;
    }
    jpeg_start_compress(&encoder, TRUE);
    std::vector<uint8_t> line;
    for (const std::vector<Pixel>& row : picture.rows) {
        line.clear();
        for (const Pixel& pixel : row) {
            // The Adobe forms store inverted inks and the plain one stores them as they are. For
            // YCCK the library still takes CMYK and converts it itself.
            if (cmyk)
                append_inks(pixel, encoding.colours != JpegColours::CMYK_PLAIN, line);
            else
                line.insert(line.end(), {pixel.red, pixel.green, pixel.blue});
        }
        // The library reads image_width times input_components samples from this pointer, so each
        // row must be as wide as the picture says.
        JSAMPROW pointer = line.data();
        jpeg_write_scanlines(&encoder, &pointer, 1);
    }
    jpeg_finish_compress(&encoder);
    jpeg_destroy_compress(&encoder);
    std::vector<uint8_t> bytes(memory, memory + size);
    std::free(memory);
    return bytes;
}

void write_jpeg(const std::string& path, const Picture& picture)
{
    const std::vector<uint8_t> bytes = jpeg_of(picture);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        throw std::runtime_error("cannot write " + path);
    // The file is closed even after a short write, because fclose is called first in the test
    // below. Its result counts too, as buffered bytes may reach the disk only then.
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written)
        throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> png_of(const Picture& picture)
{
    std::vector<uint8_t> pixels;
    for (const std::vector<Pixel>& row : picture.rows)
        for (const Pixel& pixel : row)
            pixels.insert(pixels.end(), {pixel.red, pixel.green, pixel.blue});
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height());
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // With no buffer, this call only works out the size needed; the second call writes the file
    // and sets size to the bytes it used. A row stride of 0 means the rows are packed without
    // gaps.
    if (png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr) == 0)
        throw std::runtime_error(std::string("cannot make a PNG: ") + image.message);
    std::vector<uint8_t> bytes(size);
    if (png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr) == 0)
        throw std::runtime_error(std::string("cannot make a PNG: ") + image.message);
    bytes.resize(size);
    return bytes;
}

void write_png(const std::string& path, const Picture& picture)
{
    test_support::write_file(path, png_of(picture));
}

// Objects are numbered in the order they are added, and the references are computed ahead to
// match: 1 is the catalog, 2 the page list, then a page and its contents in turn, and the pattern
// last. For two pages, the pages are 3 and 5, their contents 4 and 6, the pattern 7. Adding or
// moving an object means changing those sums.
std::vector<uint8_t> pdf_of(const std::vector<PdfPage>& pages)
{
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    // Notes where the object starts before appending it, for the cross-reference table; the count
    // of offsets so far is the object's number.
    const auto object = [&](const std::string& body) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    std::string kids;
    for (size_t page = 0; page < pages.size(); ++page)
        kids += std::to_string(3 + 2 * page) + " 0 R ";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    char text[512];
    for (size_t page = 0; page < pages.size(); ++page) {
        const PdfPage& each = pages[page];
        std::snprintf(text, sizeof text,
                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %g %g] /Rotate %d /Contents %zu 0 R "
                      "/Resources << /Pattern << /P0 %zu 0 R >> >> >>",
                      each.width, each.height, each.rotate, 4 + 2 * page, 3 + 2 * pages.size());
        object(text);
        if (each.endless_pattern) {
            // Each page has exactly one contents object in either branch, which keeps the
            // numbering right. The stream's length counts the final newline, so endstream starts
            // straight after it.
            std::snprintf(text, sizeof text, "/Pattern cs /P0 scn 0 0 %g %g re f\n", each.width, each.height);
            object("<< /Length " + std::to_string(std::strlen(text)) + " >>\nstream\n" + text + "endstream");
            continue;
        }
        // PDF measures y from the bottom. On the default 612 by 792 page the bands are 79.2 high,
        // the red one starting at y = 712.8, and the square is 204 wide with its corner at 204,
        // 294.
        const double band = each.height / 10, side = std::min(each.width, each.height) / 3;
        std::snprintf(text, sizeof text,
                      "1 0 0 rg 0 %g %g %g re f\n0 0 1 rg 0 0 %g %g re f\n%g %g %g rg %g %g %g %g re f\n",
                      each.height - band, each.width, band, each.width, band, each.colour.red / 255.0,
                      each.colour.green / 255.0, each.colour.blue / 255.0, (each.width - side) / 2,
                      (each.height - side) / 2, side, side);
        object("<< /Length " + std::to_string(std::strlen(text)) + " >>\nstream\n" + text + "endstream");
    }
    // Added even when no page paints with it, since every page's resources refer to it. With steps
    // of 0.01, a 612 by 792 page takes 61200 by 79200 cells, about 4.8 billion.
    const std::string cell = "0 0 1 rg 0 0 0.005 0.005 re f\n";
    object("<< /Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 0.01 0.01] /XStep 0.01 "
           "/YStep 0.01 /Resources << >> /Length " + std::to_string(cell.size()) + " >>\nstream\n" + cell + "endstream");
    const size_t xref = pdf.size();
    // Entry 0 is the head of the free list that the format requires, so the table has one entry
    // more than there are objects.
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const size_t offset : offsets) {
        // Each entry must be exactly 20 bytes, the space before the newline included, because
        // readers find an entry by multiplying its number.
        std::snprintf(text, sizeof text, "%010zu 00000 n \n", offset);
        pdf += text;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return {pdf.begin(), pdf.end()};
}

void write_pdf(const std::string& path, const std::vector<PdfPage>& pages)
{
    test_support::write_file(path, pdf_of(pages));
}

Picture picture_with_marked_edges(int32_t width, int32_t height)
{
    Picture picture{width, std::vector<std::vector<Pixel>>(static_cast<size_t>(height),
                                                           std::vector<Pixel>(static_cast<size_t>(width), {255, 255, 255}))};
    // Bands a few pixels wide, so they survive JPEG's colour subsampling and any scaling.
    const int32_t band = std::max(1, std::min(width, height) / 60);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            Pixel& pixel = picture.rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
            // The order decides the corners: top and bottom bands run the full width, and the left
            // and right bands fill only the rows between them.
            if (y < band)
                pixel = {255, 0, 0};
            else if (y >= height - band)
                pixel = {0, 0, 255};
            else if (x < band)
                pixel = {0, 255, 0};
            else if (x >= width - band)
                pixel = {0, 0, 0};
        }
    }
    return picture;
}

MarkExtent extent_of(const Picture& page, Pixel mark)
{
    // Starts as an empty box, with its left and top at the largest value and its right and bottom
    // at -1, so the first match sets all four sides and no match leaves found() false.
    MarkExtent extent;
    for (int32_t y = 0; y < page.height(); ++y) {
        for (int32_t x = 0; x < page.width; ++x) {
            const Pixel& pixel = page.rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
            // Each sample may be off by up to 69, to allow for scaling and lossy compression:
            // {200, 60, 60} counts as red {255, 0, 0}, but {255, 70, 0} does not.
            auto near = [](uint8_t a, uint8_t b) { return (a > b ? a - b : b - a) < 70; };
            if (near(pixel.red, mark.red) && near(pixel.green, mark.green) && near(pixel.blue, mark.blue)) {
                extent.left = std::min(extent.left, x);
                extent.right = std::max(extent.right, x);
                extent.top = std::min(extent.top, y);
                extent.bottom = std::max(extent.bottom, y);
            }
        }
    }
    return extent;
}

// Keeps the same sample that encode_line writes for the grey raster types, so the result can be
// compared with a page printed from one of them.
Picture grey_of(const Picture& picture)
{
    Picture grey = picture;
    for (std::vector<Pixel>& row : grey.rows)
        for (Pixel& pixel : row)
            pixel = {pixel.red, pixel.red, pixel.red};
    return grey;
}

// Each pass parses all that is left. If that is one complete page, it is taken whole; if the
// parser stops at a problem, the bytes before it are taken when they form a complete page by
// themselves. Anything else ends the loop and stays in rest.
PageStreams split_pages(const std::vector<uint8_t>& bytes)
{
    PageStreams streams;
    size_t start = 0;
    while (start < bytes.size()) {
        const std::span<const uint8_t> rest(bytes.data() + start, bytes.size() - start);
        const printer_stream::ParsedStream parsed = printer_stream::parse_stream(rest);
        size_t length = rest.size();
        if (parsed.end == printer_stream::StreamEnd::MALFORMED) {
            // A page followed by the next: the first page ends where the parser found more.
            length = parsed.problem.offset;
            // A length of 0 would add an empty page and never move start forward. The second parse
            // tells a page followed by another from a page that is itself damaged.
            if (length == 0 || printer_stream::parse_stream(rest.first(length)).end != printer_stream::StreamEnd::COMPLETE)
                break;
        } else if (parsed.end != printer_stream::StreamEnd::COMPLETE) {
            break;
        }
        streams.pages.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(length));
        start += length;
    }
    // start stands at the first byte not taken into a page, so rest is empty when the whole job
    // was split.
    streams.rest.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
    return streams;
}

// A stream without rows gives an empty picture. The width is that of the first row parsed, and the
// rows are walked backwards to put the top one first.
Picture picture_of_stream(const std::vector<uint8_t>& page)
{
    const printer_stream::ParsedStream parsed = printer_stream::parse_stream(page);
    Picture picture;
    if (parsed.rows.empty())
        return picture;
    picture.width = parsed.rows.front().width;
    // Rows arrive bottom row first.
    for (auto row = parsed.rows.rbegin(); row != parsed.rows.rend(); ++row) {
        std::vector<Pixel> pixels;
        for (int32_t x = 0; x < row->width; ++x)
            pixels.push_back({printer_stream::sample_of(page, *row, printer_stream::Plane::RED, x),
                              printer_stream::sample_of(page, *row, printer_stream::Plane::GREEN, x),
                              printer_stream::sample_of(page, *row, printer_stream::Plane::BLUE, x)});
        picture.rows.push_back(std::move(pixels));
    }
    return picture;
}

// Runs the real program on a scratch copy of the picture and reads back the file its printer
// output was directed to. Any end other than exit status 0 throws, with what the program wrote to
// standard error.
std::vector<uint8_t> voltena_stream_of(const Picture& picture)
{
    const test_support::ScratchDirectory scratch;
    test_support::write_file(scratch / "page.bmp", test_support::encode_bitmap(picture));
    test_support::ChildProcess child{.executable = VOLTENA_PROGRAM, .arguments = {"voltena", scratch / "page.bmp"}};
    child.set_variable("VOLTENA_PRINTER", scratch / "page.prn");
    const test_support::ChildOutcome outcome = test_support::run_child(child);
    if (outcome.status != test_support::ExitStatus::exited(0))
        throw std::runtime_error("voltena failed: " + outcome.standard_error);
    return test_support::read_file(scratch / "page.prn");
}

}  // namespace printer_app_tests
