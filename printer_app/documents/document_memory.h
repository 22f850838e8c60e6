#pragma once

#include <cstdio>  // jpeglib.h needs FILE and size_t before it
#include <jpeglib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace printer_app {

// The most memory one document may take while it prints: a picture's decoded pixels and its
// decoder's buffers. It is decided from the document's headers, before anything is decoded,
// so a small file that claims a huge picture costs nothing; with what the server holds
// anyway it keeps the server under 300 MB whatever one document claims.
inline constexpr size_t DOCUMENT_MEMORY_LIMIT = size_t{200} << 20;  // 200 MiB

// The rows a JPEG's decoding asks the library for at a time: a whole band of its, at the most. A
// CMYK picture's are decoded into a buffer of that many rows before they are the page's colours.
inline constexpr unsigned JPEG_ROWS_A_CALL = 16;
// A JPEG of this many rows or more, and large beside its page, is decoded in two parts at once
// (picture_decoding.cpp).
inline constexpr unsigned TWO_PARTS_LEAST_ROWS = 256;

// What a JPEG whose header has been read, and its output size calculated, takes to decode at
// that size into depth bytes a pixel: the pixels, the library's coefficients (for a
// progressive or multi-scan file the whole picture's, about 2 bytes a sample, whatever the
// output size), its row buffers, and a CMYK picture's rows before their colours are turned. An
// upper bound, not an exact count.
size_t jpeg_decoding_memory(jpeg_decompress_struct& decoder, int depth);

// What a PNG of width x height, source_pixel_bytes a pixel as stored, takes to decode into
// depth bytes a pixel: the whole picture, which the page is drawn from (and which an
// interlaced picture needs in any case, its passes each spread over all of it), and the
// decoder's rows.
size_t png_decoding_memory(uint32_t width, uint32_t height, size_t source_pixel_bytes, size_t depth);

// libpng reads each chunk but the pixels' whole into memory, as long as its length says, before
// it reads the chunk's bytes: a file of a few bytes may claim a gigabyte. The refusal for a PNG
// file one of whose chunks claims more than the file holds (damaged: format_error is set) or
// more than the limit; empty when none does. The chunks' headers are read from the file's start,
// and the file is left where it was.
std::string png_chunk_refusal(std::FILE* file, bool& format_error);

// What a PDF page rendered at width x height dots, depth bytes a dot, takes: the library's
// bitmap, its copy handed out, and the page's pixels packed for placing.
size_t pdf_page_memory(size_t width, size_t height, size_t depth);

// The job's message for a picture that needs more than the limit.
std::string over_memory_limit_message(const char* kind, size_t width, size_t height, size_t needed);
// The same for any part of a document, what naming it.
std::string over_memory_limit_message(const std::string& what, size_t needed);

}  // namespace printer_app
