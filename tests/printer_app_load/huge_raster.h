#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// A PWG raster document of 2 GiB, made as it is sent, never held whole: whole US Letter pages
// of noise at 150 dpi, then a page whose header claims as many lines as fill the rest, every
// one of them sent. The headers and a line's encoding come from libcups; that one line is sent
// again and again.

namespace printer_app_load {

class HugeRaster {
public:
    static constexpr uint64_t TOTAL = uint64_t{1} << 31;

    explicit HugeRaster(int whole_pages);

    uint32_t last_page_lines() const { return last_page_lines_; }
    // Fills the buffer with the document's next bytes; how many, 0 at its end.
    size_t next(std::span<uint8_t> buffer);

private:
    std::vector<uint8_t> head_;  // the file header, the whole pages and the last page's header
    std::vector<uint8_t> line_;  // one line as PWG raster encodes it
    uint32_t last_page_lines_ = 0;
    size_t head_sent_ = 0;
    uint32_t lines_sent_ = 0;
    size_t in_line_ = 0;
};

}  // namespace printer_app_load
