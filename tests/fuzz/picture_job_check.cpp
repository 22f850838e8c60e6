#include "tests/fuzz/picture_job_check.h"

#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <memory>
#include <string>

#include "printer_app/documents/document_memory.h"
#include "printer_app/documents/picture_decoding.h"

namespace {

// PAPPL's own limits on images, which the system keeps unless told otherwise.
constexpr int MAX_IMAGE_SIDE = 16384;
constexpr size_t MAX_IMAGE_BYTES = size_t{1} << 30;
// Pictures of more pixels than this are left out when their decoding would go ahead: they add
// decoding time, not paths. Those refused from their headers are still run.
constexpr uint64_t MOST_DECODED_PIXELS = uint64_t{16} << 20;

// Checks the order of the page's calls: the job started once, then each copy's page with its
// lines in order, then the job ended once; and reads each line whole.
class CheckingPage final : public printer_app::PageDestination {
public:
    explicit CheckingPage(const pappl_pr_options_t& options) : options_(options) {}

    bool start_job() override
    {
        expect(!started_ && !ended_, "the job started twice, or after its end");
        started_ = true;
        return true;
    }
    bool start_page() override
    {
        expect(started_ && !ended_ && !in_page_, "a page started outside the job or inside another");
        in_page_ = true;
        next_line_ = 0;
        return true;
    }
    bool write_line(unsigned y, const uint8_t* line) override
    {
        expect(in_page_ && y == next_line_ && y < options_.header.cupsHeight, "line " + std::to_string(y) +
                                                                                 " out of order");
        ++next_line_;
        unsigned sum = 0;
        for (size_t k = 0; k < options_.header.cupsBytesPerLine; ++k)
            sum += line[k];
        checksum_ += sum;
        return true;
    }
    bool end_page() override
    {
        expect(in_page_ && next_line_ == options_.header.cupsHeight, "a page ended before its last line");
        in_page_ = false;
        ++pages_;
        return true;
    }
    bool end_job() override
    {
        expect(started_ && !ended_, "the job ended twice, or before it started");
        ended_ = true;
        return true;
    }
    bool cancelled() override { return false; }
    void page_printed() override { ++printed_; }
    void log_error(const char*) override { logged_error_ = true; }

    void expect(bool holds, const std::string& breach)
    {
        if (!holds && breach_.empty())
            breach_ = breach;
    }

    std::string breach_;
    int pages_ = 0, printed_ = 0;
    bool started_ = false, ended_ = false, in_page_ = false, logged_error_ = false;
    unsigned next_line_ = 0;
    unsigned checksum_ = 0;

private:
    const pappl_pr_options_t& options_;
};

class CheckingJob final : public printer_app::PictureJob {
public:
    explicit CheckingJob(const uint8_t* choice) : choice_(choice) {}

    pappl_pr_options_t* print_options(bool colour) override
    {
        options_ = std::make_unique<pappl_pr_options_t>();
        pappl_pr_options_t& options = *options_;
        static constexpr int RESOLUTIONS[] = {75, 150, 300};
        static constexpr pappl_scaling_t SCALINGS[] = {PAPPL_SCALING_AUTO, PAPPL_SCALING_AUTO_FIT, PAPPL_SCALING_FIT,
                                                       PAPPL_SCALING_FILL, PAPPL_SCALING_NONE};
        static constexpr ipp_orient_t ORIENTATIONS[] = {IPP_ORIENT_NONE, IPP_ORIENT_PORTRAIT, IPP_ORIENT_LANDSCAPE,
                                                        IPP_ORIENT_REVERSE_LANDSCAPE, IPP_ORIENT_REVERSE_PORTRAIT};
        const bool grey = !colour || (choice_[3] & 0x80) != 0;
        const unsigned depth = grey ? 1 : 3;
        options.header.cupsWidth = 8 + (choice_[0] % 64) * 8u;
        options.header.cupsHeight = 8 + (choice_[1] % 64) * 8u;
        options.header.cupsBitsPerPixel = 8 * depth;
        options.header.cupsBitsPerColor = 8;
        options.header.cupsNumColors = depth;
        options.header.cupsBytesPerLine = options.header.cupsWidth * depth;
        options.header.cupsColorSpace = grey ? CUPS_CSPACE_SW : CUPS_CSPACE_SRGB;
        const int resolution = RESOLUTIONS[choice_[2] % 3];
        options.printer_resolution[0] = options.printer_resolution[1] = resolution;
        options.print_scaling = SCALINGS[(choice_[2] / 3) % 5];
        options.orientation_requested = ORIENTATIONS[choice_[3] % 5];
        const int margin = ((choice_[2] / 15) % 4) * 200;  // hundredths of a millimetre
        options.media.left_margin = options.media.right_margin = margin;
        options.media.top_margin = options.media.bottom_margin = margin;
        options.copies = 1 + (choice_[3] / 5) % 2;
        return options_.get();
    }
    void image_limits(int& max_width, int& max_height, size_t& max_bytes) override
    {
        max_width = max_height = MAX_IMAGE_SIDE;
        max_bytes = MAX_IMAGE_BYTES;
    }
    void refuse(pappl_jreason_t, const std::string& message) override
    {
        refused_ = true;
        unexplained_ = unexplained_ || message.empty();
        message_ = message;
    }
    void log_debug(const std::string&) override {}
    printer_app::PageDestination& page() override
    {
        if (!page_)
            page_ = std::make_unique<CheckingPage>(*options_);
        return *page_;
    }

    bool refused_ = false;
    bool unexplained_ = false;  // a refusal without a message
    std::string message_;
    std::unique_ptr<CheckingPage> page_;

private:
    const uint8_t* choice_;
    std::unique_ptr<pappl_pr_options_t> options_;
};

struct JpegEscape {
    jpeg_error_mgr manager{};
    std::jmp_buf escape{};
};

[[noreturn]] void escape_on_error(j_common_ptr decoder)
{
    std::longjmp(reinterpret_cast<JpegEscape*>(decoder->err)->escape, 1);
}

// Whether a JPEG's header claims a picture that would be decoded at length: more pixels than
// MOST_DECODED_PIXELS in a single scan, which is decoded a row of blocks at a time and so fits
// the memory limit at any size. A larger picture of several scans is run: its whole-picture
// coefficients are what the limit refuses.
bool slow_jpeg(const uint8_t* data, size_t size, bool& over_limit)
{
    jpeg_decompress_struct decoder{};
    JpegEscape escape;
    decoder.err = jpeg_std_error(&escape.manager);
    escape.manager.error_exit = escape_on_error;
    escape.manager.emit_message = [](j_common_ptr, int) {};
    jpeg_create_decompress(&decoder);
    bool slow = false;
    if (setjmp(escape.escape) == 0) {
        jpeg_mem_src(&decoder, data, size);
        jpeg_read_header(&decoder, TRUE);
        const uint64_t pixels = uint64_t{decoder.image_width} * decoder.image_height;
        const bool multiple_scans = jpeg_has_multiple_scans(&decoder) != 0;
        slow = pixels > MOST_DECODED_PIXELS && !multiple_scans;
        // Its coefficients alone, 2 bytes a sample of every component at full size for the
        // first, are more than a document may have.
        over_limit = multiple_scans && 2 * pixels > printer_app::DOCUMENT_MEMORY_LIMIT;
    }
    jpeg_destroy_decompress(&decoder);
    return slow;
}

// The same for a PNG, from its header's width and height; one of more pixels than the limit has
// bytes is refused whatever its depth, and is run.
bool slow_png(const uint8_t* data, size_t size, bool& over_limit)
{
    if (size < 24)
        return false;
    const auto big_endian = [data](size_t at) {
        return uint64_t{data[at]} << 24 | uint64_t{data[at + 1]} << 16 | uint64_t{data[at + 2]} << 8 | data[at + 3];
    };
    const uint64_t pixels = big_endian(16) * big_endian(20);
    over_limit = pixels > printer_app::DOCUMENT_MEMORY_LIMIT;
    return pixels > MOST_DECODED_PIXELS && pixels <= printer_app::DOCUMENT_MEMORY_LIMIT;
}

}  // namespace

std::string print_picture_and_check(PictureFormat format, const uint8_t* data, size_t size)
{
    if (size < PAGE_CHOICE_BYTES)
        return {};
    const uint8_t* const file_bytes = data + PAGE_CHOICE_BYTES;
    const size_t file_size = size - PAGE_CHOICE_BYTES;
    bool over_limit = false;
    if (file_size == 0 || (format == PictureFormat::JPEG ? slow_jpeg(file_bytes, file_size, over_limit)
                                                         : slow_png(file_bytes, file_size, over_limit)))
        return {};
    std::FILE* file = fmemopen(const_cast<uint8_t*>(file_bytes), file_size, "rb");
    if (file == nullptr)
        return "fmemopen failed";
    CheckingJob job(data);
    const bool printed = format == PictureFormat::JPEG ? printer_app::print_jpeg_picture(job, file)
                                                       : printer_app::print_png_picture(job, file);
    std::fclose(file);

    if (job.page_ && !job.page_->breach_.empty())
        return job.page_->breach_;
    if (job.unexplained_)
        return "a refusal without a message";
    const int copies = job.page_ ? job.page_->pages_ : 0;
    const int printed_pages = job.page_ ? job.page_->printed_ : 0;
    if (over_limit && (printed || (job.page_ && job.page_->started_)))
        return "a picture whose header claims more than a document's memory was decoded";
    if (printed) {
        if (job.refused_)
            return "printed, yet refused: " + job.message_;
        if (!job.page_ || !job.page_->ended_ || copies == 0 || printed_pages != copies)
            return "printed without every page whole";
        return {};
    }
    // A picture not printed was refused, or found no room on its page, and no page of it was
    // finished: a damaged picture never reaches the printer.
    if (printed_pages != 0)
        return "a page finished for a picture not printed";
    if (!job.refused_ && !(job.page_ && job.page_->logged_error_) && job.page_ && job.page_->started_)
        return "not printed, and nothing says why";
    if (job.page_ && job.page_->started_ && !job.page_->ended_)
        return "the job was started and never ended";
    return {};
}
