/*
 * Turns the first bytes of a raster stream, or a page header already read, into a sentence saying
 * why the document is not printed. raster_stream_fault speaks for a stream that did not open,
 * first_header_fault for a first page header that could not be read, and refused_header_fault for
 * a header that was read and then refused. The first two find the kind of raster in SYNCS;
 * first_header_fault then rebuilds the header from its stored bytes and passes it to
 * unread_header_fault. Nothing is kept between calls, and the first fault found is the one told,
 * so the order of the checks decides the wording.
 */
#include "printer_app/documents/raster_faults.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "printer_app/documents/bmp_document.h"
#include "printer_app/documents/unprinted_formats.h"

namespace printer_app {

namespace {

constexpr char TAKEN[] = " (the printer takes sgray_8 and srgb_8)";
constexpr char NOT_PRINTED[] = "; it was not printed";

// A raster stream as its synchronization word names it, and where its first page's header is.
struct RasterKind {
    const char* name;
    bool big_endian;  // the header's words; Apple raster's are read byte by byte
    bool apple;
    size_t header_start;
    size_t header_length;
};

// The synchronization words libcups reads, each as the file stores it.
struct Sync {
    const char* bytes;
    RasterKind kind;
};

constexpr size_t APPLE_FILE_HEADER = 12;  // "UNIRAST", a zero byte, the page count
constexpr size_t APPLE_PAGE_HEADER = 32;

// The little-endian spellings are the same words reversed. A header_start of 4 puts the page
// header right after the word. RaSt and tSaR carry the shorter version 1 header, and
// first_header_fault knows them by that header_length alone.
const Sync SYNCS[] = {
    {"RaS2", {"PWG raster", true, false, 4, sizeof(cups_page_header2_t)}},
    {"2SaR", {"PWG raster", false, false, 4, sizeof(cups_page_header2_t)}},
    {"RaS3", {"CUPS raster", true, false, 4, sizeof(cups_page_header2_t)}},
    {"3SaR", {"CUPS raster", false, false, 4, sizeof(cups_page_header2_t)}},
    {"RaSt", {"CUPS raster", true, false, 4, sizeof(cups_page_header_t)}},
    {"tSaR", {"CUPS raster", false, false, 4, sizeof(cups_page_header_t)}},
    {"UNIR", {"Apple raster", true, true, APPLE_FILE_HEADER, APPLE_PAGE_HEADER}},
    {"RINU", {"Apple raster", true, true, APPLE_FILE_HEADER, APPLE_PAGE_HEADER}},
};

const RasterKind* kind_of(std::span<const uint8_t> start)
{
    // The comparison below reads four bytes whatever the span holds, so a shorter start has no
    // kind.
    if (start.size() < 4)
        return nullptr;
    for (const Sync& sync : SYNCS) {
        // Four bytes decide: "UNIR" counts as Apple raster whatever follows it. Whether the rest
        // of the file header is there is for the callers to check.
        if (std::memcmp(start.data(), sync.bytes, 4) == 0)
            return &sync.kind;
    }
    return nullptr;
}

// Formats the printer prints, told from the four bytes libcups reads before it gives up.
struct PrintedFormat {
    const char* bytes;
    size_t length;
    const char* what;
    const char* media_type;
};

// No signature here may be longer than four bytes: raster_stream_fault compares them knowing only
// that four are there.
const PrintedFormat PRINTED_FORMATS[] = {
    {"\xFF\xD8\xFF", 3, "a JPEG image", "image/jpeg"},
    {"\x89PNG", 4, "a PNG image", "image/png"},
    {"%PDF", 4, "a PDF document", "application/pdf"},
    {"BM", 2, "a BMP image", BMP_FORMAT},
};

// The colours libcups counts for a colour space, 0 for one it does not know.
unsigned colours_of_space(unsigned space, unsigned bits_per_pixel)
{
    switch (space) {
    case CUPS_CSPACE_W:
    case CUPS_CSPACE_K:
    case CUPS_CSPACE_WHITE:
    case CUPS_CSPACE_GOLD:
    case CUPS_CSPACE_SILVER:
    case CUPS_CSPACE_SW:
        return 1;
    case CUPS_CSPACE_RGB:
    case CUPS_CSPACE_CMY:
    case CUPS_CSPACE_YMC:
    case CUPS_CSPACE_CIEXYZ:
    case CUPS_CSPACE_CIELab:
    case CUPS_CSPACE_SRGB:
    case CUPS_CSPACE_ADOBERGB:
        return 3;
    case CUPS_CSPACE_RGBA:
    case CUPS_CSPACE_RGBW:
    case CUPS_CSPACE_CMYK:
    case CUPS_CSPACE_YMCK:
    case CUPS_CSPACE_KCMY:
    case CUPS_CSPACE_GMCK:
    case CUPS_CSPACE_GMCS:
        return 4;
    case CUPS_CSPACE_KCMYcm:
        return bits_per_pixel < 8 ? 6 : 4;
    default:
        if (space >= CUPS_CSPACE_ICC1 && space <= CUPS_CSPACE_ICCF)
            return 3;
        // The device spaces are numbered in a row, so the distance from the first gives the count:
        // DEVICE1 gives 1, DEVICE3 gives 3, DEVICEF gives 15.
        if (space >= CUPS_CSPACE_DEVICE1 && space <= CUPS_CSPACE_DEVICEF)
            return space - CUPS_CSPACE_DEVICE1 + 1;
        return 0;
    }
}

// The colour space's name in PWG raster types, or empty for one PWG raster does not have.
std::string space_name(unsigned space)
{
    switch (space) {
    case CUPS_CSPACE_SW:
        return "sgray";
    case CUPS_CSPACE_SRGB:
        return "srgb";
    case CUPS_CSPACE_ADOBERGB:
        return "adobe-rgb";
    case CUPS_CSPACE_W:
        return "gray";
    case CUPS_CSPACE_RGB:
        return "rgb";
    case CUPS_CSPACE_K:
        return "black";
    case CUPS_CSPACE_CMYK:
        return "cmyk";
    default:
        if (space >= CUPS_CSPACE_DEVICE1 && space <= CUPS_CSPACE_DEVICEF)
            return "device" + std::to_string(space - CUPS_CSPACE_DEVICE1 + 1);
        // Callers take the empty name as the sign to give the colour space by its number.
        return {};
    }
}

// The fault starts with its verb, because the page comes before it: page 2 and "is 0 dots wide"
// make "Page 2 is 0 dots wide; it was not printed".
std::string page_words(unsigned page, const std::string& fault)
{
    return "Page " + std::to_string(page) + " " + fault + NOT_PRINTED;
}

std::string header_words(unsigned page, const std::string& fault)
{
    return "The header of page " + std::to_string(page) + " " + fault + NOT_PRINTED;
}

uint32_t word_at(const uint8_t* bytes, bool big_endian)
{
    // The bytes 00 00 02 58 are 600 in big-endian order, the third shifted by 8 and the last by 0.
    // Each byte is widened to 32 unsigned bits before the shift, so a high first byte does not
    // land in a sign bit.
    uint32_t value = 0;
    for (size_t k = 0; k < 4; ++k)
        value |= static_cast<uint32_t>(bytes[k]) << (big_endian ? 24 - 8 * k : 8 * k);
    return value;
}

// A PWG or CUPS raster header as libcups reads it: the structure's bytes as stored, its 81
// words from AdvanceDistance on in the file's order.
cups_page_header2_t stored_header(const uint8_t* stored, const RasterKind& kind)
{
    // The array has the size of the version 2 header and starts as zeros, so the fields a version
    // 1 header lacks read as 0. The caller must have checked that header_length bytes are stored.
    std::array<uint8_t, sizeof(cups_page_header2_t)> bytes{};
    std::memcpy(bytes.data(), stored, kind.header_length);
    constexpr size_t FIRST_WORD = offsetof(cups_page_header2_t, AdvanceDistance);
    // The second condition ends the loop where a version 1 header ends, before its 81st word. The
    // text fields ahead of FIRST_WORD stay as copied, having no byte order.
    for (size_t word = 0; word < 81 && FIRST_WORD + 4 * word + 4 <= kind.header_length; ++word) {
        const uint32_t value = word_at(stored + FIRST_WORD + 4 * word, kind.big_endian);
        // The value goes back in the machine's own order, which is how the structure's fields are
        // read afterwards.
        std::memcpy(bytes.data() + FIRST_WORD + 4 * word, &value, 4);
    }
    cups_page_header2_t header;
    std::memcpy(&header, bytes.data(), sizeof header);
    return header;
}

// An Apple raster page header as libcups makes a raster header of it.
cups_page_header2_t apple_header(const uint8_t* stored)
{
    // SPACES and COLOURS are read with the same index, the header's second byte, so an entry added
    // to one needs its partner in the other.
    static constexpr unsigned SPACES[] = {CUPS_CSPACE_SW,  CUPS_CSPACE_SRGB, CUPS_CSPACE_CIELab, CUPS_CSPACE_ADOBERGB,
                                          CUPS_CSPACE_W,   CUPS_CSPACE_RGB,  CUPS_CSPACE_CMYK};
    static constexpr unsigned COLOURS[] = {1, 3, 3, 3, 1, 3, 4};
    cups_page_header2_t header{};
    header.cupsBitsPerPixel = stored[0];
    // A number past the table becomes a device space of one colour, which also keeps the division
    // below from having a zero divisor.
    const bool known = stored[1] < std::size(SPACES);
    header.cupsColorSpace = known ? static_cast<cups_cspace_t>(SPACES[stored[1]]) : CUPS_CSPACE_DEVICE1;
    header.cupsNumColors = known ? COLOURS[stored[1]] : 1;
    // 24 bits a pixel in sRGB are 24 / 3 = 8 bits a colour. The division rounds down, so 1 bit a
    // pixel in sRGB gives 0, which unread_header_fault then reports.
    header.cupsBitsPerColor = header.cupsBitsPerPixel / header.cupsNumColors;
    header.cupsWidth = word_at(stored + 12, true);
    header.cupsHeight = word_at(stored + 16, true);
    // 600 dots of 24 bits make 14400 / 8 = 1800 bytes. The product is 32-bit and wraps for huge
    // widths; a width of 0 gives a line of 0 bytes, which is reported as a page 0 dots wide.
    header.cupsBytesPerLine = header.cupsWidth * header.cupsBitsPerPixel / 8;
    header.cupsColorOrder = CUPS_ORDER_CHUNKED;
    return header;
}

// What libcups refuses in a header it has read whole, in the order it looks.
std::string unread_header_fault(unsigned page, cups_page_header2_t header, bool counts_colours)
{
    // The header came by value, so the counted colours replace the file's number in this copy
    // only. A count of 0 means an unknown colour space. Apple headers skip this, their count being
    // set in apple_header.
    if (counts_colours) {
        header.cupsNumColors = colours_of_space(colour_space_of(header), header.cupsBitsPerPixel);
        if (header.cupsNumColors == 0)
            return raster_type_refusal(page, header);
    }
    // The unit a line must be made of: a whole pixel when its colours are stored together,
    // otherwise one colour's sample. Bits round up to bytes, so 24 bits take 3 and 1 bit takes 1.
    unsigned pixel_bytes = colour_order_of(header) == CUPS_ORDER_CHUNKED ? (header.cupsBitsPerPixel + 7) / 8
                                                                         : (header.cupsBitsPerColor + 7) / 8;
    // Whatever the bit counts, the remainder taken in the last check then has a divisor of at
    // least 1.
    if (pixel_bytes == 0)
        pixel_bytes = 1;
    if (header.cupsBitsPerPixel == 0 || header.cupsBitsPerPixel > 240)
        return page_words(page, "has " + std::to_string(header.cupsBitsPerPixel) + " bits a pixel" + TAKEN);
    if (header.cupsBitsPerColor == 0 || header.cupsBitsPerColor > 16)
        return page_words(page, "has " + std::to_string(header.cupsBitsPerColor) + " bits a colour" + TAKEN);
    // The width is looked at only once the line length is found bad, because a page without dots
    // explains an empty line better than the byte count does.
    if (header.cupsBytesPerLine == 0 || header.cupsBytesPerLine > 0x7fffffff) {
        if (header.cupsWidth == 0)
            return page_words(page, "is 0 dots wide");
        return header_words(page, "gives " + std::to_string(header.cupsBytesPerLine) + " bytes a line for its " +
                                      std::to_string(header.cupsWidth) + " dots");
    }
    if (header.cupsHeight == 0)
        return page_words(page, "is 0 lines long");
    // With 3-byte pixels, 1800 bytes are 600 whole pixels and pass, while 1801 leave one byte over
    // and are refused.
    if (header.cupsBytesPerLine % pixel_bytes != 0)
        return header_words(page, "gives " + std::to_string(header.cupsBytesPerLine) +
                                      " bytes a line, not whole pixels of " + std::to_string(pixel_bytes) + " bytes");
    return {};
}

std::string hex_of(std::span<const uint8_t> bytes)
{
    std::string text;
    for (const uint8_t byte : bytes) {
        // Two digits and the closing zero fit; the space goes before each byte but the first, as
        // in "25 50 44 46".
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += (text.empty() ? "" : " ") + std::string(digits);
    }
    return text;
}

}  // namespace

unsigned colour_space_of(const cups_page_header2_t& header)
{
    unsigned space = 0;
    // The bytes are copied into a plain number because reading the field as its enumeration is
    // undefined in C++ when the value lies outside it. Code that tests or prints the space should
    // go through this function.
    std::memcpy(&space, &header.cupsColorSpace, sizeof space);
    return space;
}

unsigned colour_order_of(const cups_page_header2_t& header)
{
    unsigned order = 0;
    std::memcpy(&order, &header.cupsColorOrder, sizeof order);
    return order;
}

std::string raster_type_name(const cups_page_header2_t& header)
{
    const std::string space = space_name(colour_space_of(header));
    // The number after the underscore is bits a colour, not bits a pixel: sRGB of 24 bits a pixel
    // is srgb_8. A space without a name gives words such as "colour space 99_8".
    return (space.empty() ? "colour space " + std::to_string(colour_space_of(header)) : space) + "_" +
           std::to_string(header.cupsBitsPerColor);
}

std::string raster_type_refusal(unsigned page, const cups_page_header2_t& header)
{
    if (space_name(colour_space_of(header)).empty())
        return page_words(page, "has colour space " + std::to_string(colour_space_of(header)) +
                                    ", which is not a PWG raster colour space" + TAKEN);
    return page_words(page, "is " + raster_type_name(header) + " raster" + TAKEN);
}

std::string raster_stream_fault(const char* format, std::span<const uint8_t> start)
{
    // Only this exact media type, in lower case, makes Apple raster the expected format; any
    // other, or none, is measured against PWG raster.
    const bool apple = format != nullptr && std::strcmp(format, "image/urf") == 0;
    const std::string sent = std::string("The document sent as ") + (format != nullptr ? format : "raster");
    const std::string expected = apple ? "Apple raster" : "PWG raster";
    // The two length checks come first because everything after them reads four bytes, the
    // signature comparisons and the hex words alike.
    if (start.empty())
        return sent + " is empty";
    if (start.size() < 4)
        return sent + " is " + std::to_string(start.size()) + (start.size() == 1 ? " byte" : " bytes") +
               " long, too short for " + expected;
    const RasterKind* kind = kind_of(start);
    if (kind == nullptr) {
        // Formats the printer does print are tried first, since for those the remedy is just to
        // send the same file under its own media type.
        for (const PrintedFormat& printed : PRINTED_FORMATS) {
            if (std::memcmp(start.data(), printed.bytes, printed.length) == 0)
                return sent + " is " + printed.what + ", not " + expected + ": send it as " + printed.media_type;
        }
        if (const UnprintedFormat* unprinted = unprinted_format_of(start.data(), start.size()); unprinted != nullptr)
            return sent + " is " + unprinted->what + ", not " + expected + ", which the printer does not print; " +
                   unprinted->advice;
        return sent + " is not " + expected + ": it begins with " + hex_of(start.first(4)) + ", where " + expected +
               " begins with " + (apple ? "UNIRAST" : "RaS2");
    }
    // The file header of PWG and CUPS raster is the four-byte word already matched, so only Apple
    // raster can end here: 9 bytes are reported as ending within its 12-byte file header.
    if (start.size() < kind->header_start)
        return std::string("The ") + kind->name + " document ends after " + std::to_string(start.size()) +
               " bytes, within its " + std::to_string(kind->header_start) + "-byte file header";
    // The word is known and the file header is whole, so these bytes show no narrower cause.
    return sent + " cannot be opened as " + kind->name;
}

std::string first_header_fault(std::span<const uint8_t> start)
{
    const RasterKind* kind = kind_of(start);
    // Checking the size here keeps the subtraction below from wrapping round to a huge count of
    // stored bytes.
    if (kind == nullptr || start.size() < kind->header_start)
        return header_words(1, "cannot be read");
    const size_t stored = start.size() - kind->header_start;
    // A stream that stops right after its file header is whole but empty, and is told apart from
    // one cut inside a page header.
    if (stored == 0)
        return std::string("The ") + kind->name + " document has no pages";
    // Past this point all header_length bytes are there, which both apple_header and stored_header
    // rely on.
    if (stored < kind->header_length)
        return std::string("The ") + kind->name + " document ends within the header of page 1, after " +
               std::to_string(stored) + " of its " + std::to_string(kind->header_length) + " bytes";
    const uint8_t* header = start.data() + kind->header_start;
    // libcups counts the colours of a version 1 header, and of a later one that gives none.
    std::string fault;
    if (kind->apple) {
        fault = unread_header_fault(1, apple_header(header), false);
    } else {
        const cups_page_header2_t read = stored_header(header, *kind);
        fault = unread_header_fault(1, read, kind->header_length == sizeof(cups_page_header_t) || read.cupsNumColors == 0);
    }
    // The result is never empty: when the numbers pass every check, the general words stand in.
    return fault.empty() ? header_words(1, "cannot be read") : fault;
}

std::string refused_header_fault(unsigned page, const cups_page_header2_t& header)
{
    // The size comes first, so a page without dots or lines is told as that and not as a line
    // length that does not match.
    if (header.cupsWidth == 0)
        return page_words(page, "is 0 dots wide");
    if (header.cupsHeight == 0)
        return page_words(page, "is 0 lines long");
    if (header.cupsBitsPerColor != 1 && header.cupsBitsPerColor != 8)
        return raster_type_refusal(page, header);
    if (const unsigned order = colour_order_of(header); order != CUPS_ORDER_CHUNKED) {
        const std::string how = order == CUPS_ORDER_BANDED   ? "banded"
                                : order == CUPS_ORDER_PLANAR ? "in planes"
                                                             : "in an unknown order (" + std::to_string(order) + ")";
        return page_words(page, "has its colours " + how + " (the printer takes each pixel with its colours together)");
    }
    // In PAPPL's own unsigned arithmetic, which wraps.
    const uint32_t line_bytes = (header.cupsWidth * header.cupsBitsPerPixel + 7) / 8;
    // For 601 dots of 1 bit the line is (601 + 7) / 8 = 76 bytes, the last one partly used; 75 or
    // 77 in the header are both refused.
    if (header.cupsBytesPerLine != line_bytes)
        return header_words(page, "gives " + std::to_string(header.cupsBytesPerLine) + " bytes a line, where its " +
                                      std::to_string(header.cupsWidth) + " dots of " +
                                      std::to_string(header.cupsBitsPerPixel) + " bits take " +
                                      std::to_string(line_bytes));
    return {};
}

}  // namespace printer_app
