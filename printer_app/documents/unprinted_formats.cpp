/*
 * Recognizes documents the printer does not print, by their first bytes or by their media type,
 * and gives the words and advice for the refusal. Both lookups return pointers into the constant
 * tables here, which last as long as the program and are not the caller's to free.
 */
#include "printer_app/documents/unprinted_formats.h"

#include <strings.h>

#include <cstring>

namespace printer_app {

namespace {

constexpr char CONVERT_PICTURE[] = "convert it to PNG or JPEG (convert FILE picture.png)";
constexpr char PRINT_THROUGH_CUPS[] = "print it through a CUPS queue, which converts it, or save it as PNG or JPEG";

// Each with the bytes it starts with at offset; PostScript PAPPL tells itself.
struct Signature {
    UnprintedFormat format;
    size_t offset;
    const char* bytes;
    size_t length;
};

// Lengths are written out because the TIFF signatures hold a zero byte, where a string comparison
// would stop. Entries sharing a media type should share their words too: a lookup by name returns
// the first of them.
const Signature SIGNATURES[] = {
    {{"image/gif", "a GIF image", CONVERT_PICTURE}, 0, "GIF8", 4},
    {{"image/tiff", "a TIFF image", CONVERT_PICTURE}, 0, "II*\0", 4},
    {{"image/tiff", "a TIFF image", CONVERT_PICTURE}, 0, "MM\0*", 4},
    {{"image/webp", "a WebP image", CONVERT_PICTURE}, 8, "WEBP", 4},
    {{"image/heic", "an HEIF (HEIC) photo", CONVERT_PICTURE}, 4, "ftypheic", 8},
    {{"image/heic", "an HEIF (HEIC) photo", CONVERT_PICTURE}, 4, "ftypmif1", 8},
    {{"application/zip", "an office document (.docx, .odt) or a ZIP archive", PRINT_THROUGH_CUPS}, 0,
     "PK\3\4", 4},
    {{"application/x-ole-storage", "an office document (.doc, .xls)", PRINT_THROUGH_CUPS}, 0,
     "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8},
};

// These have no signature here, so unprinted_format_of does not find them.
const UnprintedFormat NAMED_ONLY[] = {
    {"application/postscript", "a PostScript document", PRINT_THROUGH_CUPS},
    {"text/plain", "plain text", PRINT_THROUGH_CUPS},
};

}  // namespace

const UnprintedFormat* unprinted_format_of(const unsigned char* header, size_t size)
{
    for (const Signature& signature : SIGNATURES) {
        // The size is checked before the bytes are touched. WebP's mark is 4 bytes at offset 8, so
        // a header under 12 bytes passes it by without a match.
        if (size >= signature.offset + signature.length &&
            std::memcmp(header + signature.offset, signature.bytes, signature.length) == 0)
            return &signature.format;
    }
    return nullptr;
}

const UnprintedFormat* unprinted_format_named(const char* media_type)
{
    if (media_type == nullptr)
        return nullptr;
    for (const Signature& signature : SIGNATURES) {
        if (strcasecmp(signature.format.media_type, media_type) == 0)
            return &signature.format;
    }
    for (const UnprintedFormat& format : NAMED_ONLY) {
        if (strcasecmp(format.media_type, media_type) == 0)
            return &format;
    }
    return nullptr;
}

}  // namespace printer_app
