/*
 * Builds a very large PWG raster document and hands it out piece by piece. The constructor has
 * libcups encode small samples in memory, cuts the headers and one encoded line out of them, and
 * works out how many lines the last page needs. After that, next copies out the stored head and
 * then repeats the line, keeping its place between calls. An object yields its document once,
 * since nothing resets that place.
 */
#include "tests/printer_app_load/huge_raster.h"

#include <cups/raster.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace printer_app_load {

namespace {

constexpr size_t SYNC_WORD = 4;
constexpr size_t PAGE_HEADER = 1796;
constexpr uint32_t LETTER_LINES = 1650;
constexpr unsigned LETTER_WIDTH = 1275;

// A document of one US Letter page of that many lines, sRGB at 150 dpi, as libcups writes it:
// with the line given written once, or the header alone.
std::vector<uint8_t> document(uint32_t lines, const std::vector<uint8_t>* line)
{
    std::vector<uint8_t> bytes;
    cups_raster_t* raster = cupsRasterOpenIO(
        [](void* context, unsigned char* data, size_t length) -> ssize_t {
            auto* out = static_cast<std::vector<uint8_t>*>(context);
            out->insert(out->end(), data, data + length);
            return static_cast<ssize_t>(length);
        },
        &bytes, CUPS_RASTER_WRITE_PWG);
    cups_page_header2_t header{};
    cupsRasterInitPWGHeader(&header, pwgMediaForPWG("na_letter_8.5x11in"), "srgb_8", 150, 150, "one-sided", "normal");
    // Replaces the height libcups derived from the media, so a page may claim far more lines than
    // US Letter has.
    header.cupsHeight = lines;
    cupsRasterWriteHeader2(raster, &header);
    if (line != nullptr)
        cupsRasterWritePixels(raster, const_cast<unsigned char*>(line->data()), static_cast<unsigned>(line->size()));
    cupsRasterClose(raster);
    return bytes;
}

}  // namespace

HugeRaster::HugeRaster(int whole_pages)
{
    std::vector<uint8_t> samples(LETTER_WIDTH * 3);
    // The fixed seed gives the same noise, and so the same document, on every run.
    std::mt19937 random(7);
    for (uint8_t& sample : samples)
        sample = static_cast<uint8_t>(random());
    // A height of 1 makes this line the page's last, so libcups writes it out at once instead of
    // waiting to see whether the next line repeats it.
    const std::vector<uint8_t> one_line = document(1, &samples);
    line_.assign(one_line.begin() + SYNC_WORD + PAGE_HEADER, one_line.end());

    const std::vector<uint8_t> page = document(LETTER_LINES, nullptr);
    head_.assign(page.begin(), page.begin() + SYNC_WORD);
    for (int k = 0; k < whole_pages; ++k) {
        // The sync word opens the document once, so each page is copied from behind it.
        head_.insert(head_.end(), page.begin() + SYNC_WORD, page.begin() + SYNC_WORD + PAGE_HEADER);
        for (uint32_t y = 0; y < LETTER_LINES; ++y)
            head_.insert(head_.end(), line_.begin(), line_.end());
    }
    // Rounds down and adds one, so the document passes TOTAL by at least one byte and at most one
    // line. With 1000 bytes left and a 300-byte line, 1000 / 300 + 1 gives 4 lines, 200 bytes
    // over. The head and this last header must fit within TOTAL, or the unsigned subtraction
    // wraps.
    last_page_lines_ = static_cast<uint32_t>((TOTAL - head_.size() - PAGE_HEADER) / line_.size()) + 1;
    const std::vector<uint8_t> last = document(last_page_lines_, nullptr);
    head_.insert(head_.end(), last.begin() + SYNC_WORD, last.begin() + SYNC_WORD + PAGE_HEADER);
}

size_t HugeRaster::next(std::span<uint8_t> buffer)
{
    size_t filled = 0;
    while (filled < buffer.size()) {
        if (head_sent_ < head_.size()) {
            const size_t count = std::min(buffer.size() - filled, head_.size() - head_sent_);
            std::memcpy(buffer.data() + filled, head_.data() + head_sent_, count);
            filled += count;
            head_sent_ += count;
            continue;
        }
        if (lines_sent_ == last_page_lines_)
            break;
        // A line may be split between two calls; in_line_ remembers where the next one resumes.
        const size_t count = std::min(buffer.size() - filled, line_.size() - in_line_);
        std::memcpy(buffer.data() + filled, line_.data() + in_line_, count);
        filled += count;
        in_line_ += count;
        if (in_line_ == line_.size()) {
            in_line_ = 0;
            ++lines_sent_;
        }
    }
    return filled;
}

}  // namespace printer_app_load
