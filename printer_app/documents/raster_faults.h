#pragma once

#include <cups/raster.h>

#include <cstdint>
#include <span>
#include <string>

// Why a PWG or Apple raster document cannot be printed, in the job's words: what was wrong, with
// the page and the numbers, and what the printer takes. libcups reads the stream (2.4, Debian 12)
// and PAPPL 1.3.1 refuses some of what it reads before the driver sees the page; each is told
// here from what the stream held.

namespace printer_app {

// A header's colour space and colour order as numbers: a client's header may hold any value,
// which the fields' enumerations do not have.
unsigned colour_space_of(const cups_page_header2_t& header);
unsigned colour_order_of(const cups_page_header2_t& header);

// The raster type as IPP names it (srgb_8, black_1, adobe-rgb_16), for messages.
std::string raster_type_name(const cups_page_header2_t& header);

// Page N of a raster type the printer does not take: its type, or its colour space unknown.
std::string raster_type_refusal(unsigned page, const cups_page_header2_t& header);

// Why libcups could not open the stream, from the bytes it read (its synchronization word, and
// for Apple raster the file header after it): too short, another format, or cut. format is the
// media type the client named.
std::string raster_stream_fault(const char* format, std::span<const uint8_t> start);

// Why libcups could not read the first page's header, from the stream's first bytes as it read
// them: no page at all, a cut header, or a header whose numbers no raster page has.
std::string first_header_fault(std::span<const uint8_t> start);

// Why PAPPL refuses a page's header that libcups read (no dots, a sample size other than 1 or 8
// bits, colours not chunked, a line length that does not match), or empty when it takes it.
std::string refused_header_fault(unsigned page, const cups_page_header2_t& header);

}  // namespace printer_app
