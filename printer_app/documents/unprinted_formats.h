#pragma once

#include <cstddef>

namespace printer_app {

// A kind of document people send that the printer does not print, told from its first bytes or
// named by its media type: what it is, in words, and what to make of it instead.
struct UnprintedFormat {
    const char* media_type;
    const char* what;    // "a GIF image"
    const char* advice;  // "convert it to PNG"
};

// The unprinted format the document's first bytes show, or null.
const UnprintedFormat* unprinted_format_of(const unsigned char* header, size_t size);
// The unprinted format of that media type (case aside), or null.
const UnprintedFormat* unprinted_format_named(const char* media_type);

}  // namespace printer_app
