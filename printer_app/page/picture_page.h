#pragma once

#include <pappl/pappl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "printer/color_planes.h"
#include "printer_app/documents/exif_orientation.h"

namespace printer_app {

// Where a picture lands on the page, by PAPPL's rules for pictures: inside the margins (or the
// whole page for print-scaling fill), turned a quarter counter-clockwise for
// orientation-requested landscape (a picture sent without an orientation is turned when it is
// wider than tall on a page taller than wide), scaled to fit (or fill) unless print-scaling auto
// finds it fits at its own resolution, and centred.
struct PicturePlacement {
    int left = 0, top = 0;           // the picture's first dot, which may lie off the page (fill)
    int width = 0, height = 0;       // its size on the page, in dots
    int turned_width = 0, turned_height = 0;  // its size in pixels, turned as it prints
    ipp_orient_t orientation = IPP_ORIENT_PORTRAIT;
    bool valid = false;  // false: the page has no room inside its margins
};

// Settles options' orientation and print-scaling as PAPPL does and says where the picture of
// width x height pixels goes; pixels_per_inch is 0 when the picture does not say.
PicturePlacement place_picture(pappl_pr_options_t& options, int width, int height, int pixels_per_inch);

// How many eighths of its size a picture of width x height pixels need be decoded at for every
// dot it covers on the page to still have a pixel of its own: the JPEG library decodes a picture
// at 1/8 to 8/8 of its size, in less time and memory the smaller. Below 8, options are settled
// (orientation, print-scaling) so that the smaller picture lands where the whole one would.
int picture_eighths(pappl_pr_options_t& options, int width, int height, int pixels_per_inch);

// The picture's pixels, depth bytes each (1 grey, 3 red-green-blue), top row first, as one line
// of the page at a time: bilinear between the four nearest pixels, white around it. Each line
// mixes the two picture lines it lies between once, then each dot from two of the mix. The
// pixels are stored width x height as stored says, and placed (place_picture) as seen upright.
class PictureLines {
public:
    PictureLines(const uint8_t* pixels, int width, int height, int depth, const PicturePlacement& placement,
                 int page_width, int page_height, StoredOrientation stored = StoredOrientation::TOP_LEFT);

    // Line y of the page, page_width * depth bytes.
    void line(int y, uint8_t* out);

    // Line y of the page split into its colour planes, each page_width dots (a grey picture's
    // in all three): the same dots as line, with no line between.
    void line_planes(int y, ColorPlanes& planes);

    // How many of the picture's rows as stored, from its first, line y is drawn from: none for
    // a line outside the picture, all of them for a turned picture.
    int rows_needed(int y) const;
    // The same as a range of stored rows: from the first line y is drawn from.
    std::pair<int, int> rows_range(int y) const;

    // Whether the lines of the turned picture run across the rows as stored (a picture turned a
    // quarter, by the page or by its EXIF orientation): reading one such line takes a pixel from
    // each row. Such a picture is drawn column by column instead (draw_columns), as its rows come.
    bool draws_by_columns() const { return by_columns_; }

    // For a picture drawn by columns: every page line's dots outside the picture white, to be
    // filled by draw_columns; and, for each copy, the columns begun again.
    void blank_around(int y, ColorPlanes& planes) const;
    void restart_columns() { columns_from_ = columns_to_ = right_ > 0 ? 0 : columns_.size(); }

    // Draws, into the page lines from first_line to last_line (page_lines[y] for each y of the
    // page), the dot columns not yet drawn whose pixels all lie in the picture's first
    // stored_rows rows as stored, a band of columns at a time down those lines: each band reads
    // a few rows' worth of pixels.
    void draw_columns(int stored_rows, ColorPlanes* const* page_lines, int first_line, int last_line);

private:
    // A dot's source along one side of the turned picture: the pixel before it, the one after,
    // and the weight of the one after in 256ths.
    struct Tap {
        int first, second;
        uint32_t weight;
    };
    // The taps of the dots from start to start + size that lie in 0 to limit.
    static std::vector<Tap> taps(int start, int size, int pixels, int limit);
    // Line row's dots into dot, interleaved, or into planes from before on.
    template <int DEPTH, bool PLANES>
    void draw(const Tap& row, uint8_t* dot, ColorPlanes* planes, size_t before);

    const uint8_t* origin_;  // the turned picture's top left pixel
    std::ptrdiff_t right_, down_;  // bytes to the next pixel along a turned line, and down to the next
    bool rows_in_order_ = true;    // each turned line lies in one stored row, the next line in the next
    int depth_;
    int height_;  // the picture's rows as stored
    int page_width_;
    PicturePlacement placement_;
    std::vector<Tap> columns_;  // for each dot of the picture's width on the page
    std::vector<Tap> rows_;     // for each line of the picture on the page
    int first_pixel_ = 0, last_pixel_ = 0;  // the turned pixels along a line that the dots use
    std::vector<uint16_t> mixed_;  // a line's pixels mixed from the two picture lines, in 256ths

    // The stored row a pixel along a turned line lies in, for a picture drawn by columns.
    int stored_row_of(int pixel) const;
    // Draws the columns first to last of every page line.
    template <int DEPTH>
    void draw_column_band_as(size_t first, size_t last, ColorPlanes* const* page_lines, size_t first_row,
                             size_t last_row);
    bool by_columns_ = false;
    std::ptrdiff_t origin_offset_ = 0;  // origin_ from the first stored pixel
    std::ptrdiff_t row_bytes_ = 0;      // a stored row
    size_t columns_from_ = 0, columns_to_ = 0;  // the columns drawn so far
    std::vector<uint16_t> column_run_;  // one column mixed across, down the turned lines
    std::vector<uint16_t> column_mix_;  // the band's columns mixed across, by colour and turned line
};

// Waits until the picture's rows from first to end (not included) are in its pixels, for a
// picture still being decoded; false if they never will be, or, asked for all of them (from 0 to
// its height), if the picture came out damaged. Asked from more than one thread at once.
using PictureRowsReady = std::function<bool(int first, int end)>;

// Where a picture's page goes, line by line: the driver's raster callbacks for a job
// (DriverPage), or a checker's own.
class PageDestination {
public:
    virtual ~PageDestination() = default;
    virtual bool start_job() = 0;
    virtual bool start_page() = 0;
    virtual bool write_line(unsigned y, const uint8_t* line) = 0;
    // Instead of write_line, for a destination that holds the page split into its colour planes:
    // line y to be drawn into, in order from the top (it counts as written), to be filled before
    // end_page; null when lines go only through write_line.
    virtual ColorPlanes* line_to_draw(unsigned) { return nullptr; }
    virtual bool end_page() = 0;
    virtual bool end_job() = 0;
    // Whether the job has been cancelled: its page is then left unfinished.
    virtual bool cancelled() = 0;
    virtual void page_printed() = 0;
    virtual void log_error(const char* message) = 0;
};

// The page of a PAPPL job: its driver's raster callbacks, with the job's options.
class DriverPage final : public PageDestination {
public:
    DriverPage(pappl_job_t* job, pappl_device_t* device, pappl_pr_options_t* options);
    bool start_job() override { return driver_.rstartjob_cb(job_, options_, device_); }
    bool start_page() override { return driver_.rstartpage_cb(job_, options_, device_, 1); }
    bool write_line(unsigned y, const uint8_t* line) override
    {
        return driver_.rwriteline_cb(job_, options_, device_, y, line);
    }
    ColorPlanes* line_to_draw(unsigned y) override;
    bool end_page() override { return driver_.rendpage_cb(job_, options_, device_, 1); }
    bool end_job() override { return driver_.rendjob_cb(job_, options_, device_); }
    bool cancelled() override { return papplJobIsCanceled(job_); }
    void page_printed() override { papplJobSetImpressionsCompleted(job_, 1); }
    void log_error(const char* message) override { papplLogJob(job_, PAPPL_LOGLEVEL_ERROR, "%s", message); }

private:
    pappl_job_t* job_;
    pappl_device_t* device_;
    pappl_pr_options_t* options_;
    pappl_pr_driver_data_t driver_{};
};

// Draws the picture, stored width x height pixels as stored says, on a page of its own, for
// each copy, to destination, as PAPPL's papplJobFilterImage does, seen upright. With rows_ready, each line is drawn once the
// rows it needs are there, and the page goes to the driver's end only when the whole picture
// is; otherwise the page is left unfinished and false returned, with nothing sent.
bool draw_picture_page(PageDestination& destination, pappl_pr_options_t* options, const uint8_t* pixels, int width,
                       int height, int depth, StoredOrientation stored, int pixels_per_inch,
                       const PictureRowsReady& rows_ready = {});

}  // namespace printer_app
