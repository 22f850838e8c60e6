#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <pappl/pappl.h>

#include "printer_app/page/page_raster.h"

namespace printer_app {

// The pages of a PWG or Apple raster document, kept for its copies after the first. Such a
// document is read once, from its client's connection, as it prints; its further copies are
// printed from each page's lines kept in a file of the job's own, which no other process can
// open (it has no name) and which goes when the job ends. At most MOST_BYTES are kept: a
// document that is larger, or a file that cannot be written, keeps no more, and says why.
class KeptRasterPages {
public:
    static constexpr uint64_t MOST_BYTES = uint64_t{1} << 30;  // 1 GiB, some 170 Letter pages

    struct Page {
        uint32_t width, height;
        PixelLayout layout;
        int dots_per_inch;
        uint64_t offset;  // of its first line in the file
    };

    // Keeps pages in the file open for reading and writing at descriptor (taken, and closed at
    // the end), or says why not when descriptor is negative: error then says why.
    KeptRasterPages(int descriptor, const std::string& error, uint64_t most_bytes = MOST_BYTES);
    ~KeptRasterPages();
    KeptRasterPages(const KeptRasterPages&) = delete;
    KeptRasterPages& operator=(const KeptRasterPages&) = delete;

    // A page as PageRaster took it, its lines to follow in order from the top.
    void begin_page(uint32_t width, uint32_t height, PixelLayout layout, int dots_per_inch);
    void add_line(uint32_t y, const uint8_t* line);
    // The page printed whole: it is kept.
    void end_page();

    // Why not every page printed is kept; empty while they all are.
    const std::string& failure() const { return failure_; }
    const std::vector<Page>& pages() const { return pages_; }
    // Line y of a kept page into line (width x layout bytes); false, with failure(), if it
    // cannot be read back.
    bool read_line(const Page& page, uint32_t y, uint8_t* line);

private:
    static size_t line_length(const Page& page)
    {
        return static_cast<size_t>(page.width) * static_cast<size_t>(page.layout);
    }
    void fail(const std::string& why);

    int descriptor_;
    uint64_t most_bytes_;
    std::string failure_;
    std::vector<Page> pages_;
    Page current_{};
    uint32_t lines_ = 0;  // of the current page, kept
    uint64_t end_ = 0;    // of what is written
};

// A file of the job's own in the spool directory, open for reading and writing, its name
// removed at once; -1, with error saying why, if it cannot be made.
int unnamed_job_file(pappl_job_t* job, std::string& error);

}  // namespace printer_app
