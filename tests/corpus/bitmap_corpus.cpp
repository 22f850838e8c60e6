/*
 * Builds two sets of bitmap files in memory: broken or borderline ones, each paired with how the
 * program must end on it, and well-formed ones without expectations. A case starts from a small
 * encoded picture, is changed by overwriting header fields or cutting the end off, and is joined
 * to an expectation made by one of four helpers, one for each way a job can end. The expectations
 * are written by hand rather than computed from the bytes, so a change to a base picture's size or
 * row length means working out the affected cases again.
 */
#include "tests/corpus/bitmap_corpus.h"

#include <climits>

#include "tests/support/bitmap_builder.h"

namespace bitmap_corpus {

namespace {

using test_support::BF_OFF_BITS;
using test_support::BF_SIZE;
using test_support::BF_TYPE;
using test_support::BI_BIT_COUNT;
using test_support::BI_COMPRESSION;
using test_support::BI_HEIGHT;
using test_support::BI_PLANES;
using test_support::BI_SIZE;
using test_support::BI_WIDTH;
using test_support::BitmapHeader;
using test_support::encode_bitmap;
using test_support::HEADERS_SIZE;
using test_support::HeaderField;
using test_support::random_picture;
using test_support::RowOrder;

// The file is taken by value, so a base picture passed in stays as it was for the next case.
Bytes with(Bytes file, HeaderField field, uint32_t value)
{
    return test_support::with_field(std::move(file), field, value);
}

// Sets the fields in the order given; if both named the same field, the second value would stand.
// It serves the cases with two faults, such as compression 1 together with 2 planes.
Bytes with(Bytes file, HeaderField first, uint32_t first_value, HeaderField second, uint32_t second_value)
{
    return with(with(std::move(file), first, first_value), second, second_value);
}

// The length must not exceed the file's: resize would then add zero bytes, and the case would test
// a longer file instead of a cut one.
Bytes cut_to(Bytes file, size_t length)
{
    file.resize(length);
    return file;
}

// The conversion is modulo 2^32, so a negative value keeps its two's complement bits: -1 becomes
// 0xFFFFFFFF and -2 becomes 0xFFFFFFFE.
uint32_t as_field(int32_t value)
{
    return static_cast<uint32_t>(value);
}

// 3 x 2 pixels: rows of 9 bytes padded to 12, so padding, row order and cuts all show.
Bytes base_bitmap()
{
    return encode_bitmap(random_picture(3, 2, 1));
}

// The -1 asks for an empty printer stream, which is stricter than the 0 of printed(0), where only
// the number of rows is held to.
Expectation refused(const std::string& error)
{
    return {1, error, Console::BANNER_ONLY, -1};
}

// Used for a bad width or height alone: faults of type, compression, planes and depth are found
// before the dimensions are shown, and take refused() instead.
Expectation refused_after_dimensions(const std::string& error)
{
    return {1, error, Console::DIMENSIONS, -1};
}

// The whole job succeeds with nothing on standard error. A height of 0 belongs here too, as
// printed(0).
Expectation printed(int32_t rows)
{
    return {0, "", Console::ROWS, rows};
}

// Printing began and the file ended inside the pixel data after the given number of whole rows.
Expectation cut_after(int32_t rows)
{
    // Differs from a read error in the headers both in status, 2 instead of 1, and in the line
    // break that comes before the message.
    return {2, "\r\nFile Read Error\r\n", Console::ROWS, rows};
}

// The messages are compared exactly, spelling and line ends included. These strings are built
// during static initialization, so malformed_bitmaps() must not be called from another file's
// static initializer, which could run before them.
const std::string READ_ERROR = "File Read Error\r\n";
const std::string NOT_BMP = "Not 'BMP' File\r\n";
const std::string COMPRESSED = "Not Support Comprssed 'BMP' File\r\n";
const std::string MULTIPLANE = "Not Support MultiPlane 'BMP' File\r\n";
const std::string ONLY_24BIT = "Support 24Bit Color 'BMP' File Only\r\n";

// Takes the number as text, so each case spells out the signed form it expects: a field of
// 0xFFFFFFFF must be reported as -1, not 4294967295.
std::string width_refused(const std::string& width)
{
    return "Support 'BMP' Width 1 to 1280 Only [biWidth=" + width + "]\r\n";
}

// INT32_MIN is the one height refused, as its negation does not fit in an int32_t. -INT32_MAX has
// a row count that fits, so it gets as far as printing.
std::string height_refused(const std::string& height)
{
    return "Not Support 'BMP' Height [biHeight=" + height + "]\r\n";
}

}  // namespace

// The cases fix the order of the checks: type, compression, planes, depth, width, height. The type
// is settled as soon as the 14-byte file header is in, so a wrong type wins over a missing info
// header. A new case with several faults must expect the message of the earliest.
std::vector<CorpusCase> malformed_bitmaps()
{
    const Bytes base = base_bitmap();  // 78 bytes: headers, then rows at 54 and 66
    // 54 bytes of headers and a single row of 3 bytes padded to 4.
    const Bytes one_pixel = encode_bitmap(random_picture(1, 1, 2));  // 58 bytes, the least accepted

    // Row positions decide how many rows print. With the pixels at 58, the second row starts at 70
    // and needs 79 bytes where the file has 78, so one row prints. A top-down file is read from
    // its last stored row: height -3 puts that at 54 + 2 * 12 = 78, the file's end, so none
    // prints, while height 3 prints two. For offset 0xFFFFFFFF with height -2, the sum 0xFFFFFFFF
    // + 12 must not wrap in 32 bits: it would give 11, inside the file.
    return {
        // The file's length: every stage of the headers.
        {"empty-file", {}, refused(READ_ERROR)},
        {"one-byte", cut_to(base, 1), refused(READ_ERROR)},
        {"file-header-less-one", cut_to(base, 13), refused(READ_ERROR)},
        {"file-header-only", cut_to(base, 14), refused(READ_ERROR)},
        {"file-header-only-not-bm", with(cut_to(base, 14), BF_TYPE, 0x4142), refused(NOT_BMP)},
        {"info-header-only", cut_to(one_pixel, 54), refused(READ_ERROR)},
        // The info block takes 4 bytes after the info header, even where they are pixels.
        {"info-block-less-one", cut_to(one_pixel, HEADERS_SIZE - 1), refused(READ_ERROR)},
        {"one-pixel-58-bytes", one_pixel, printed(1)},
        {"headers-without-pixels", cut_to(base, 58), cut_after(0)},

        // The file ends inside the pixel data.
        {"cut-in-first-pixel", cut_to(base, 59), cut_after(0)},
        {"cut-before-first-row-padding", cut_to(base, 63), cut_after(1)},
        {"cut-in-last-pixel", cut_to(base, 74), cut_after(1)},
        {"last-row-padding-missing", cut_to(base, 75), printed(2)},

        // bfType.
        {"type-0", with(base, BF_TYPE, 0), refused(NOT_BMP)},
        {"type-BA", with(base, BF_TYPE, 0x4142), refused(NOT_BMP)},
        {"type-MB", with(base, BF_TYPE, 0x424D), refused(NOT_BMP)},
        {"type-bm-lower-case", with(base, BF_TYPE, 0x6D62), refused(NOT_BMP)},

        // bfSize is shown, never used.
        {"file-size-0", with(base, BF_SIZE, 0), printed(2)},
        {"file-size-top-bit", with(base, BF_SIZE, 0x80000000), printed(2)},
        {"file-size-all-ones", with(base, BF_SIZE, 0xFFFFFFFF), printed(2)},

        // bfOffBits: inside the headers, at the end of the file, past it, near 4 GiB.
        {"offset-0", with(base, BF_OFF_BITS, 0), printed(2)},
        {"offset-in-file-header", with(base, BF_OFF_BITS, 2), printed(2)},
        {"offset-in-info-header", with(base, BF_OFF_BITS, 14), printed(2)},
        {"offset-53", with(base, BF_OFF_BITS, 53), printed(2)},
        {"offset-58-last-row-short", with(base, BF_OFF_BITS, 58), cut_after(1)},
        {"offset-66-second-row-missing", with(base, BF_OFF_BITS, 66), cut_after(1)},
        {"offset-at-file-end", with(base, BF_OFF_BITS, 78), cut_after(0)},
        {"offset-past-file-end", with(base, BF_OFF_BITS, 79), cut_after(0)},
        {"offset-2GiB-less-one", with(base, BF_OFF_BITS, 0x7FFFFFFF), cut_after(0)},
        {"offset-2GiB", with(base, BF_OFF_BITS, 0x80000000), cut_after(0)},
        {"offset-near-4GiB", with(base, BF_OFF_BITS, 0xFFFFFFF0), cut_after(0)},
        {"offset-4GiB-less-one", with(base, BF_OFF_BITS, 0xFFFFFFFF), cut_after(0)},
        {"offset-4GiB-less-one-top-down", with(base, BF_OFF_BITS, 0xFFFFFFFF, BI_HEIGHT, as_field(-2)),
         cut_after(0)},

        // biSize is never examined: the block is taken in the 40-byte layout.
        {"info-size-0", with(base, BI_SIZE, 0), printed(2)},
        {"info-size-12", with(base, BI_SIZE, 12), printed(2)},
        {"info-size-40", with(base, BI_SIZE, 40), printed(2)},
        {"info-size-108", with(base, BI_SIZE, 108), printed(2)},
        {"info-size-124", with(base, BI_SIZE, 124), printed(2)},
        {"info-size-all-ones", with(base, BI_SIZE, 0xFFFFFFFF), printed(2)},

        // biWidth: only 1 to 1280 fits the planes and the scale rule.
        {"width-0", with(base, BI_WIDTH, 0), refused_after_dimensions(width_refused("0"))},
        {"width-1", with(base, BI_WIDTH, 1), printed(2)},
        {"width-2", with(base, BI_WIDTH, 2), printed(2)},
        {"width-4", with(base, BI_WIDTH, 4), printed(2)},
        {"width-1280", encode_bitmap(random_picture(1280, 1, 3)), printed(1)},
        {"width-1280-rows-missing", with(base, BI_WIDTH, 1280), cut_after(0)},
        {"width-1281", with(base, BI_WIDTH, 1281), refused_after_dimensions(width_refused("1281"))},
        {"width-minus-1", with(base, BI_WIDTH, as_field(-1)), refused_after_dimensions(width_refused("-1"))},
        {"width-int32-max", with(base, BI_WIDTH, as_field(INT32_MAX)),
         refused_after_dimensions(width_refused("2147483647"))},
        {"width-int32-min", with(base, BI_WIDTH, as_field(INT32_MIN)),
         refused_after_dimensions(width_refused("-2147483648"))},

        // biHeight: rows in either order, none, or far more than the file holds.
        {"height-0", with(base, BI_HEIGHT, 0), printed(0)},
        {"height-1", with(base, BI_HEIGHT, 1), printed(1)},
        {"height-3-one-row-missing", with(base, BI_HEIGHT, 3), cut_after(2)},
        {"height-int32-max", with(base, BI_HEIGHT, as_field(INT32_MAX)), cut_after(2)},
        {"height-minus-1", with(base, BI_HEIGHT, as_field(-1)), printed(1)},
        {"height-minus-2", with(base, BI_HEIGHT, as_field(-2)), printed(2)},
        {"height-minus-3-one-row-missing", with(base, BI_HEIGHT, as_field(-3)), cut_after(0)},
        {"height-minus-int32-max", with(base, BI_HEIGHT, as_field(-INT32_MAX)), cut_after(0)},
        {"height-int32-min", with(base, BI_HEIGHT, as_field(INT32_MIN)),
         refused_after_dimensions(height_refused("-2147483648"))},

        // biPlanes.
        {"planes-0", with(base, BI_PLANES, 0), refused(MULTIPLANE)},
        {"planes-2", with(base, BI_PLANES, 2), refused(MULTIPLANE)},
        {"planes-all-ones", with(base, BI_PLANES, 0xFFFF), refused(MULTIPLANE)},

        // biBitCount: every depth a BMP can declare, and the neighbours of 24.
        {"bits-0", with(base, BI_BIT_COUNT, 0), refused(ONLY_24BIT)},
        {"bits-1", with(base, BI_BIT_COUNT, 1), refused(ONLY_24BIT)},
        {"bits-4", with(base, BI_BIT_COUNT, 4), refused(ONLY_24BIT)},
        {"bits-8", with(base, BI_BIT_COUNT, 8), refused(ONLY_24BIT)},
        {"bits-16", with(base, BI_BIT_COUNT, 16), refused(ONLY_24BIT)},
        {"bits-23", with(base, BI_BIT_COUNT, 23), refused(ONLY_24BIT)},
        {"bits-25", with(base, BI_BIT_COUNT, 25), refused(ONLY_24BIT)},
        {"bits-32", with(base, BI_BIT_COUNT, 32), refused(ONLY_24BIT)},
        {"bits-48", with(base, BI_BIT_COUNT, 48), refused(ONLY_24BIT)},
        {"bits-all-ones", with(base, BI_BIT_COUNT, 0xFFFF), refused(ONLY_24BIT)},

        // biCompression: every code the format defines, and the largest.
        {"compression-1-rle8", with(base, BI_COMPRESSION, 1), refused(COMPRESSED)},
        {"compression-2-rle4", with(base, BI_COMPRESSION, 2), refused(COMPRESSED)},
        {"compression-3-bitfields", with(base, BI_COMPRESSION, 3), refused(COMPRESSED)},
        {"compression-4-jpeg", with(base, BI_COMPRESSION, 4), refused(COMPRESSED)},
        {"compression-5-png", with(base, BI_COMPRESSION, 5), refused(COMPRESSED)},
        {"compression-6-alpha-bitfields", with(base, BI_COMPRESSION, 6), refused(COMPRESSED)},
        {"compression-all-ones", with(base, BI_COMPRESSION, 0xFFFFFFFF), refused(COMPRESSED)},

        // Several faults at once: the first check in the job's order decides.
        {"compressed-and-multiplane", with(base, BI_COMPRESSION, 1, BI_PLANES, 2), refused(COMPRESSED)},
        {"multiplane-and-8-bits", with(base, BI_PLANES, 0, BI_BIT_COUNT, 8), refused(MULTIPLANE)},
        {"8-bits-and-width-0", with(base, BI_BIT_COUNT, 8, BI_WIDTH, 0), refused(ONLY_24BIT)},
        {"width-0-and-height-int32-min", with(base, BI_WIDTH, 0, BI_HEIGHT, as_field(INT32_MIN)),
         refused_after_dimensions(width_refused("0"))},
        {"not-bm-and-cut", with(cut_to(base, 20), BF_TYPE, 0), refused(NOT_BMP)},
        {"compressed-and-cut-in-pixels", with(cut_to(base, 60), BI_COMPRESSION, 1), refused(COMPRESSED)},
    };
}

// Widths 1 to 4 make rows of 3, 6, 9 and 12 bytes, which need 1, 2, 3 and 0 bytes of padding.
// Among the wider ones, 160 goes into 1280 eight times and 161 seven, 640 twice and 641 once.
std::vector<Fixture> well_formed_bitmaps()
{
    std::vector<Fixture> fixtures;
    // Counts up by one for each picture, so a width added in the middle of the list changes the
    // seeds of all the fixtures after it.
    uint32_t seed = 100;
    // Every padding length, both sides of every scale step that matters, and the widest row.
    for (const int32_t width : {1, 2, 3, 4, 5, 160, 161, 183, 320, 427, 640, 641, 1280}) {
        const int32_t height = width > 640 ? 2 : 3;
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        fixtures.push_back({"bottom-up-" + size, encode_bitmap(random_picture(width, height, seed++))});
        // Takes a seed of its own, so this is another picture and not the bottom-up one with its
        // rows turned over.
        fixtures.push_back(
            {"top-down-" + size, encode_bitmap(random_picture(width, height, seed++), RowOrder::TOP_DOWN)});
    }
    // The file header's 14 bytes and an info header of 124 make 138, which leaves 84 bytes between
    // the end of the 40-byte layout and the declared start of the pixels. A reader that takes the
    // pixels straight after the headers it knows gets the wrong bytes.
    BitmapHeader gap_before_pixels;
    gap_before_pixels.bfOffBits = 138;  // where a 124-byte info header puts the pixels
    gap_before_pixels.biSize = 124;
    fixtures.push_back(
        {"pixels-after-v5-header", encode_bitmap(random_picture(7, 4, seed++), RowOrder::BOTTOM_UP, gap_before_pixels)});
    return fixtures;
}

}  // namespace bitmap_corpus
