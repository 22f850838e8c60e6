#include "printer_app/documents/picture_decoding.h"

#include <png.h>
#include <unistd.h>
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printer_app/documents/document_memory.h"
#include "printer_app/documents/exif_orientation.h"
#include "printer_app/memory/large_block.h"
#include "printer_app/page/picture_page.h"

namespace printer_app {

namespace {

// Within the system's limits on images, which bound the memory a picture takes.
bool fits_image_limits(PictureJob& job, const char* kind, size_t width, size_t height, size_t depth)
{
    int max_width = 0;
    int max_height = 0;
    size_t max_size = 0;
    job.image_limits(max_width, max_height, max_size);
    if (width >= 1 && height >= 1 && width <= static_cast<size_t>(max_width) &&
        height <= static_cast<size_t>(max_height) && width * height * depth <= max_size)
        return true;
    job.refuse(PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
               std::string(kind) + " image of " + std::to_string(width) + "x" + std::to_string(height) +
                   " pixels is too large to print: the printer takes pictures of at most " +
                   std::to_string(max_width) + "x" + std::to_string(max_height) + " pixels and " +
                   std::to_string(max_size >> 20) + " MiB decoded");
    return false;
}

// The JPEG library's errors end the decoding here; its warnings, a cut or damaged file among
// them, are kept and refuse the picture once decoding ends.
struct JpegErrors {
    jpeg_error_mgr manager{};
    std::jmp_buf escape{};
    std::string first_problem;
    int error_code = 0;  // the library's code for the error that ended the decoding, if one did
};

[[noreturn]] void jpeg_error_exit(j_common_ptr decoder)
{
    auto* errors = reinterpret_cast<JpegErrors*>(decoder->err);
    char text[JMSG_LENGTH_MAX] = {};
    (*decoder->err->format_message)(decoder, text);
    errors->first_problem = text;
    errors->error_code = decoder->err->msg_code;
    std::longjmp(errors->escape, 1);
}

void jpeg_emit_message(j_common_ptr decoder, int level)
{
    // Level -1 is a warning: corrupt data, a premature end of file.
    if (level >= 0)
        return;
    auto* errors = reinterpret_cast<JpegErrors*>(decoder->err);
    ++decoder->err->num_warnings;
    if (errors->first_problem.empty()) {
        char text[JMSG_LENGTH_MAX] = {};
        (*decoder->err->format_message)(decoder, text);
        errors->first_problem = text;
    }
}

int jpeg_pixels_per_inch(const jpeg_decompress_struct& decoder)
{
    if (decoder.X_density != decoder.Y_density)
        return 0;
    switch (decoder.density_unit) {
    case 1:
        return decoder.X_density;
    case 2:
        return decoder.X_density * 254 / 100;
    default:
        return 0;
    }
}

}  // namespace

namespace {

// Everything the decoding makes lives here, outside the frames that the JPEG library's error
// escape unwinds, so nothing it skips needed a destructor and nothing it left is lost.
struct JpegDecoding {
    jpeg_decompress_struct decoder{};
    JpegErrors errors;
    pappl_pr_options_t* options = nullptr;
    LargeBlock pixels;
    int depth = 3;
    StoredOrientation stored = StoredOrientation::TOP_LEFT;
    // The ink a CMYK or YCCK picture's samples say, stored inverted as Adobe's software writes
    // them, or not; it is decoded to CMYK and turned to the page's colours here, the library
    // having no such conversion.
    bool cmyk = false;
    bool inverted_ink = false;
    bool refused = false;
    // Where the JPEG starts in its file, and the file, for a second decoder of its lower rows.
    int descriptor = -1;
    long start = 0;
    // Whether the lower rows are decoded by a second decoder: a large picture of one scan (whose
    // decoding holds a few rows, so that two fit the memory one was granted), not CMYK.
    bool in_two_parts = false;
};

// A CMYK pixel's red, green and blue over white paper: each ink takes its share of the light the
// black leaves.
void cmyk_to_page(const JSAMPLE* cmyk, size_t pixels, bool inverted, int depth, uint8_t* out)
{
    for (size_t k = 0; k < pixels; ++k, cmyk += 4) {
        const auto light = [inverted](JSAMPLE sample) { return inverted ? unsigned{sample} : 255u - sample; };
        const unsigned black = light(cmyk[3]);
        const unsigned red = (light(cmyk[0]) * black + 127) / 255;
        const unsigned green = (light(cmyk[1]) * black + 127) / 255;
        const unsigned blue = (light(cmyk[2]) * black + 127) / 255;
        if (depth == 1) {
            // The weights the library gives red, green and blue for grey.
            *out++ = static_cast<uint8_t>((red * 19595 + green * 38470 + blue * 7471 + 32768) >> 16);
        } else {
            *out++ = static_cast<uint8_t>(red);
            *out++ = static_cast<uint8_t>(green);
            *out++ = static_cast<uint8_t>(blue);
        }
    }
}

// Reads the header and settles the size to decode at; false for a file that is no JPEG, or a
// picture too large.
bool prepare_jpeg(PictureJob& job, std::FILE* file, JpegDecoding& decoding)
{
    jpeg_decompress_struct& decoder = decoding.decoder;
    if (setjmp(decoding.errors.escape) != 0)
        return false;
    decoding.stored = jpeg_file_orientation(file);
    decoding.descriptor = fileno(file);
    decoding.start = std::ftell(file);
    jpeg_stdio_src(&decoder, file);
    jpeg_read_header(&decoder, TRUE);
    decoding.options = job.print_options(decoder.num_components > 1);
    if (decoding.options == nullptr) {
        job.refuse(PAPPL_JREASON_ERRORS_DETECTED, "No print options for the job");
        decoding.refused = true;
        return false;
    }
    decoding.depth = decoding.options->header.cupsNumColors == 1 ? 1 : 3;
    decoding.cmyk = decoder.jpeg_color_space == JCS_CMYK || decoder.jpeg_color_space == JCS_YCCK;
    decoding.inverted_ink = decoding.cmyk && decoder.saw_Adobe_marker;
    if (decoding.cmyk)
        decoder.out_color_space = JCS_CMYK;
    else
        decoder.out_color_space = decoding.depth == 1 ? JCS_GRAYSCALE : JCS_RGB;
    decoder.quantize_colors = FALSE;
    const bool swapped = swaps_sides(decoding.stored);
    const auto upright_width = static_cast<int>(swapped ? decoder.image_height : decoder.image_width);
    const auto upright_height = static_cast<int>(swapped ? decoder.image_width : decoder.image_height);
    decoder.scale_num = static_cast<unsigned>(
        picture_eighths(*decoding.options, upright_width, upright_height, jpeg_pixels_per_inch(decoder)));
    decoder.scale_denom = 8;
    jpeg_calc_output_dimensions(&decoder);
    job.log_debug("JPEG of " + std::to_string(decoder.image_width) + "x" + std::to_string(decoder.image_height) +
                  " pixels decoded at " + std::to_string(decoder.scale_num) + "/8, " +
                  std::to_string(decoder.output_width) + "x" + std::to_string(decoder.output_height) + ".");
    const auto depth = static_cast<size_t>(decoding.depth);
    if (!fits_image_limits(job, "JPEG", decoder.output_width, decoder.output_height, depth)) {
        decoding.refused = true;
        return false;
    }
    const size_t needed = jpeg_decoding_memory(decoder, decoding.depth);
    if (needed > DOCUMENT_MEMORY_LIMIT) {
        job.refuse(PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                   over_memory_limit_message("JPEG", decoder.image_width, decoder.image_height, needed));
        decoding.refused = true;
        return false;
    }
    const size_t pixel_bytes = static_cast<size_t>(decoder.output_width) * decoder.output_height * depth;
    // Should the estimate fall short, the library stops at what the pixels leave of the limit.
    decoder.mem->max_memory_to_use = static_cast<long>(DOCUMENT_MEMORY_LIMIT - pixel_bytes);
    // Worth a second decoder when the decoding outlasts the page's drawing: a picture of at
    // least twice as many pixels as the page has dots (the drawing keeps pace with one decoder
    // otherwise, and a second only takes its time).
    const uint64_t page_dots = uint64_t{decoding.options->header.cupsWidth} * decoding.options->header.cupsHeight;
    decoding.in_two_parts = !decoding.cmyk && jpeg_has_multiple_scans(&decoder) == 0 && decoding.start >= 0 &&
                            decoder.output_height >= TWO_PARTS_LEAST_ROWS &&
                            uint64_t{decoder.image_width} * decoder.image_height >= 2 * page_dots &&
                            needed + (needed - pixel_bytes) <= DOCUMENT_MEMORY_LIMIT;
    decoding.pixels = LargeBlock(pixel_bytes);
    return true;
}

// The JPEG read from its file by offset, for a second decoder beside the first, which reads the
// same file through its stream.
struct OffsetSource {
    jpeg_source_mgr manager{};
    int descriptor = -1;
    off_t offset = 0;
    JOCTET buffer[65536];
};

void no_source_step(j_decompress_ptr) {}

boolean fill_from_offset(j_decompress_ptr decoder)
{
    auto* source = reinterpret_cast<OffsetSource*>(decoder->src);
    ssize_t got;
    do
        got = pread(source->descriptor, source->buffer, sizeof source->buffer, source->offset);
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
        // As the library's own source does at the end of a file: a warning, and an end marker.
        WARNMS(decoder, JWRN_JPEG_EOF);
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        got = 2;
    } else {
        source->offset += got;
    }
    source->manager.next_input_byte = source->buffer;
    source->manager.bytes_in_buffer = static_cast<size_t>(got);
    return TRUE;
}

void skip_from_offset(j_decompress_ptr decoder, long count)
{
    auto* source = reinterpret_cast<OffsetSource*>(decoder->src);
    if (count <= 0)
        return;
    const auto skip = static_cast<size_t>(count);
    if (skip <= source->manager.bytes_in_buffer) {
        source->manager.next_input_byte += skip;
        source->manager.bytes_in_buffer -= skip;
        return;
    }
    source->offset += static_cast<off_t>(skip - source->manager.bytes_in_buffer);
    source->manager.bytes_in_buffer = 0;
}

// Where the second decoder starts: the first decodes the rows above, the second skips them
// (reading their coded data, about a third of the work of decoding them) and decodes the rest,
// so that the two end together.
constexpr double SKIP_SHARE = 0.35;
int split_row(int height)
{
    const auto split = static_cast<int>(height / (2.0 - SKIP_SHARE));
    return split - split % 16;
}

// The picture's rows, decoded on a thread of their own while the page is drawn from those
// already there: the page takes as long as the decoding, not the decoding and the drawing. A
// picture that allows it (JpegDecoding::in_two_parts) is decoded by two decoders at once, the
// upper rows by the first, the lower by a second on a thread of its own.
class JpegRows {
public:
    explicit JpegRows(JpegDecoding& decoding)
        : decoding_(decoding), height_(static_cast<int>(decoding.decoder.output_height)),
          split_(decoding.in_two_parts ? split_row(height_) : height_),
          cmyk_rows_(decoding.cmyk ? size_t{JPEG_ROWS_A_CALL} * decoding.decoder.output_width * 4 : 0),
          thread_([this] { run(); })
    {
        const std::lock_guard<std::mutex> hold(lock_);
        lower_.rows = split_;
        if (split_ < height_)
            lower_thread_ = std::thread([this] { run_lower(); });
        else
            lower_.ended = lower_.whole = true;
    }
    ~JpegRows() { stop(); }
    JpegRows(const JpegRows&) = delete;
    JpegRows& operator=(const JpegRows&) = delete;

    // Waits for the picture's rows from first to end; all of them are there only once the file
    // has ended with nothing wrong.
    bool wait_for(int first, int end)
    {
        std::unique_lock<std::mutex> hold(lock_);
        if (first <= 0 && end >= height_) {
            changed_.wait(hold, [this] { return upper_.ended && lower_.ended; });
            return upper_.whole && lower_.whole;
        }
        // Rows above the split come from the first decoder, the others from the second.
        const auto there = [this, first, end] {
            const bool upper = first >= split_ || std::min(end, split_) <= upper_.rows;
            const bool lower = end <= split_ || end <= lower_.rows;
            return first >= end || (upper && lower);
        };
        changed_.wait(hold, [&] { return there() || (upper_.ended && lower_.ended); });
        return there();
    }

    // Ends the decoding where it is and waits for its threads; a problem the second decoder
    // found is the picture's when the first found none.
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (lower_thread_.joinable())
            lower_thread_.join();
        if (decoding_.errors.first_problem.empty() && !lower_errors_.first_problem.empty()) {
            decoding_.errors.first_problem = lower_errors_.first_problem;
            decoding_.errors.error_code = lower_errors_.error_code;
        }
    }

private:
    // Decodes until the picture ends, the library gives up or stop is asked; true when every row
    // came and the file had nothing wrong.
    bool decode()
    {
        jpeg_decompress_struct& decoder = decoding_.decoder;
        if (setjmp(decoding_.errors.escape) != 0)
            return false;
        jpeg_start_decompress(&decoder);
        const size_t row_length = static_cast<size_t>(decoder.output_width) * static_cast<size_t>(decoding_.depth);
        const size_t cmyk_row_length = static_cast<size_t>(decoder.output_width) * 4;
        while (decoder.output_scanline < static_cast<JDIMENSION>(split_)) {
            if (stopping_)
                return false;
            JSAMPROW rows[JPEG_ROWS_A_CALL];
            const unsigned first = decoder.output_scanline;
            const unsigned count = std::min(JPEG_ROWS_A_CALL, static_cast<unsigned>(split_) - first);
            for (unsigned k = 0; k < count; ++k)
                rows[k] = decoding_.cmyk ? cmyk_rows_.data() + k * cmyk_row_length
                                         : decoding_.pixels.data() + (first + k) * row_length;
            const JDIMENSION read = jpeg_read_scanlines(&decoder, rows, count);
            for (unsigned k = 0; decoding_.cmyk && k < read; ++k)
                cmyk_to_page(rows[k], decoder.output_width, decoding_.inverted_ink, decoding_.depth,
                             decoding_.pixels.data() + (first + k) * row_length);
            publish(upper_, static_cast<int>(decoder.output_scanline), false, false);
        }
        // The second decoder reads the file to its end, and finds what a cut file lacks.
        if (split_ == height_)
            jpeg_finish_decompress(&decoder);
        return decoding_.errors.first_problem.empty();
    }

    void run()
    {
        const bool whole = decode();
        publish(upper_, upper_.rows, true, whole);
    }

    // How far a decoder has come: its rows, counted from the picture's first, and its end.
    struct Progress {
        int rows = 0;
        bool ended = false;
        bool whole = false;
    };

    void publish(Progress& progress, int rows, bool ended, bool whole)
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            progress = {rows, ended, whole};
        }
        changed_.notify_all();
    }

    // The second decoder, set as the first: it skips the rows above split_ and decodes the rest.
    bool decode_lower(jpeg_decompress_struct& decoder, OffsetSource& source)
    {
        if (setjmp(lower_errors_.escape) != 0)
            return false;
        jpeg_create_decompress(&decoder);
        const jpeg_decompress_struct& first = decoding_.decoder;
        decoder.mem->max_memory_to_use = first.mem->max_memory_to_use;
        source.descriptor = decoding_.descriptor;
        source.offset = decoding_.start;
        source.manager.init_source = no_source_step;
        source.manager.fill_input_buffer = fill_from_offset;
        source.manager.skip_input_data = skip_from_offset;
        source.manager.resync_to_restart = jpeg_resync_to_restart;
        source.manager.term_source = no_source_step;
        decoder.src = &source.manager;
        jpeg_read_header(&decoder, TRUE);
        decoder.out_color_space = first.out_color_space;
        decoder.quantize_colors = FALSE;
        decoder.scale_num = first.scale_num;
        decoder.scale_denom = first.scale_denom;
        jpeg_start_decompress(&decoder);
        if (decoder.output_width != first.output_width || decoder.output_height != first.output_height ||
            decoder.output_components != first.output_components) {
            lower_errors_.first_problem = "The picture's two decodings disagree";
            return false;
        }
        if (jpeg_skip_scanlines(&decoder, static_cast<JDIMENSION>(split_)) != static_cast<JDIMENSION>(split_))
            return false;
        const size_t row_length = static_cast<size_t>(decoder.output_width) * static_cast<size_t>(decoding_.depth);
        while (decoder.output_scanline < decoder.output_height) {
            if (stopping_)
                return false;
            JSAMPROW rows[JPEG_ROWS_A_CALL];
            const unsigned at = decoder.output_scanline;
            const unsigned count = std::min(JPEG_ROWS_A_CALL, decoder.output_height - at);
            for (unsigned k = 0; k < count; ++k)
                rows[k] = decoding_.pixels.data() + (at + k) * row_length;
            jpeg_read_scanlines(&decoder, rows, count);
            publish(lower_, static_cast<int>(decoder.output_scanline), false, false);
        }
        jpeg_finish_decompress(&decoder);
        return lower_errors_.first_problem.empty();
    }

    void run_lower()
    {
        // Outside the frames the library's error escape unwinds, as the first decoder's.
        jpeg_decompress_struct decoder{};
        decoder.err = jpeg_std_error(&lower_errors_.manager);
        lower_errors_.manager.error_exit = jpeg_error_exit;
        lower_errors_.manager.emit_message = jpeg_emit_message;
        const auto source = std::make_unique<OffsetSource>();
        const bool whole = decode_lower(decoder, *source);
        jpeg_destroy_decompress(&decoder);
        publish(lower_, lower_.rows, true, whole);
    }

    JpegDecoding& decoding_;  // the decoder's, once the thread has started
    const int height_;
    const int split_;  // the first decoder's rows; the second's are those below
    JpegErrors lower_errors_;
    std::vector<JSAMPLE> cmyk_rows_;  // a CMYK picture's rows as decoded, before they are the page's colours
    std::mutex lock_;
    std::condition_variable changed_;
    Progress upper_;  // the first decoder's
    Progress lower_;  // the second decoder's
    std::atomic<bool> stopping_ = false;
    std::thread thread_;  // last: it starts once the rest is there
    std::thread lower_thread_;
};

}  // namespace

bool print_jpeg_picture(PictureJob& job, std::FILE* file)
{
    JpegDecoding decoding;
    decoding.decoder.err = jpeg_std_error(&decoding.errors.manager);
    decoding.errors.manager.error_exit = jpeg_error_exit;
    decoding.errors.manager.emit_message = jpeg_emit_message;
    jpeg_create_decompress(&decoding.decoder);
    decoding.decoder.mem->max_memory_to_use = static_cast<long>(DOCUMENT_MEMORY_LIMIT);
    bool printed = false;
    bool damaged = !prepare_jpeg(job, file, decoding);
    if (!damaged) {
        const int width = static_cast<int>(decoding.decoder.output_width);
        const int height = static_cast<int>(decoding.decoder.output_height);
        // A picture decoded at less than its size is placed by the settled options, not its
        // resolution.
        const int pixels_per_inch = decoding.decoder.scale_num < 8 ? 0 : jpeg_pixels_per_inch(decoding.decoder);
        JpegRows rows(decoding);
        printed = draw_picture_page(job.page(), decoding.options, decoding.pixels.data(), width, height,
                                    decoding.depth, decoding.stored, pixels_per_inch,
                                    [&rows](int first, int end) { return rows.wait_for(first, end); });
        rows.stop();
        // Damage is what the library found; a decoding stopped for a page the driver refused,
        // or a cancel, is none.
        damaged = !decoding.errors.first_problem.empty();
    }
    jpeg_destroy_decompress(&decoding.decoder);
    if (decoding.refused)
        return false;
    // The library found the coefficients or buffers it needs more than the limit leaves.
    if (decoding.errors.error_code == JERR_NO_BACKING_STORE || decoding.errors.error_code == JERR_OUT_OF_MEMORY) {
        job.refuse(PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                   over_memory_limit_message("JPEG", decoding.decoder.image_width, decoding.decoder.image_height,
                                             DOCUMENT_MEMORY_LIMIT + 1));
        return false;
    }
    if (damaged) {
        job.refuse(PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, "Damaged JPEG image: " + decoding.errors.first_problem);
        return false;
    }
    return printed;
}

bool print_png_picture(PictureJob& job, std::FILE* file)
{
    bool format_error = false;
    if (const std::string refusal = png_chunk_refusal(file, format_error); !refusal.empty()) {
        job.refuse(format_error ? PAPPL_JREASON_DOCUMENT_FORMAT_ERROR : PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                   refusal);
        return false;
    }
    const StoredOrientation stored = png_file_orientation(file);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_stdio(&image, file) == 0) {
        job.refuse(PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, std::string("Damaged PNG image: ") + image.message);
        png_image_free(&image);
        return false;
    }
    const size_t source_pixel_bytes = PNG_IMAGE_PIXEL_SIZE(image.format);
    pappl_pr_options_t* const options = job.print_options((image.format & PNG_FORMAT_FLAG_COLOR) != 0);
    if (options == nullptr) {
        job.refuse(PAPPL_JREASON_ERRORS_DETECTED, "No print options for the job");
        png_image_free(&image);
        return false;
    }
    const bool grey = options->header.cupsNumColors == 1;
    // Transparent pixels are printed over white paper.
    image.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    const size_t depth = grey ? 1 : 3;
    if (!fits_image_limits(job, "PNG", image.width, image.height, depth)) {
        png_image_free(&image);
        return false;
    }
    if (const size_t needed = png_decoding_memory(image.width, image.height, source_pixel_bytes, depth);
        needed > DOCUMENT_MEMORY_LIMIT) {
        job.refuse(PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                   over_memory_limit_message("PNG", image.width, image.height, needed));
        png_image_free(&image);
        return false;
    }
    const LargeBlock pixels(static_cast<size_t>(image.width) * image.height * depth);
    const png_color white{255, 255, 255};
    if (png_image_finish_read(&image, &white, pixels.data(), 0, nullptr) == 0) {
        job.refuse(PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, std::string("Damaged PNG image: ") + image.message);
        png_image_free(&image);
        return false;
    }
    // The simplified reader gives no physical size, so the picture is placed by print-scaling.
    return draw_picture_page(job.page(), options, pixels.data(), static_cast<int>(image.width),
                             static_cast<int>(image.height), static_cast<int>(depth), stored, 0);
}

}  // namespace printer_app
