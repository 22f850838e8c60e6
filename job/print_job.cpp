#include "job/print_job.h"

#include <stdarg.h>
#include <stdint.h>

#include "common/console_text.h"
#include "job/bmp_header.h"
#include "job/job_messages.h"
#include "printer/page_loop.h"

namespace {

inline constexpr uint16_t BYTES_PER_PIXEL = 3;

void say_arguments(JobContext& job, ConsoleStream stream, const char* format, va_list arguments)
{
    if (job.write_console == nullptr)
        return;
    ConsoleTarget target{job.write_console, stream};
    TextSink sink = console_text(target, job.message, sizeof job.message);
    format_to(sink, format, arguments);
    end_console_text(sink);
}

// Writes the outcome's message to the error stream, as format_outcome_message makes it, and
// hands the outcome back.
JobOutcome said(JobContext& job, const JobOutcome& outcome)
{
    if (outcome.quoted_path != nullptr)
        say(job, ConsoleStream::ERROR, outcome.message, outcome.quoted_path);
    else
        say(job, ConsoleStream::ERROR, outcome.message, outcome.quoted_value);
    return outcome;
}

// A refusal, the file closed first; value is the header field's value for a message that
// quotes one.
JobOutcome refuse(JobContext& job, const char* message, int32_t value = 0)
{
    input_file_close(job.bitmap);
    return said(job, JobOutcome{JOB_REFUSED, message, nullptr, static_cast<long>(value)});
}

// Reads one row of width pixels, each stored blue, green, red, into the planes. Each pixel is
// one three-byte item of the buffered file; all that the buffer holds whole come in one go.
bool read_pixel_row(InputFile& file, int32_t width, ColorPlanes& planes)
{
    for (int32_t k = 0; k < width;) {
        uint16_t count = 0;
        const uint8_t* pixel =
            input_file_take_items(file, BYTES_PER_PIXEL, static_cast<uint16_t>(width - k), count);
        if (pixel == nullptr)
            return false;
        for (const int32_t end = k + count; k < end; ++k, pixel += BYTES_PER_PIXEL) {
            planes.blue[k] = pixel[0];
            planes.green[k] = pixel[1];
            planes.red[k] = pixel[2];
        }
    }
    return true;
}

// Rows are stored padded to a multiple of 4 bytes.
int32_t row_padding(int32_t width)
{
    const int32_t remainder = BYTES_PER_PIXEL * width % 4;
    return remainder == 0 ? 0 : 4 - remainder;
}

JobOutcome pixel_read_failure()
{
    return JobOutcome{JOB_INCOMPLETE, PIXEL_READ_ERROR, nullptr, 0};
}

// The bitmap's rows as the printer takes them, bottom row first. A bottom-up file is read
// straight through; a top-down one is read from its last row back to its first.
struct BitmapRows {
    JobContext& job;
    FileOffset first_row_offset;
    int32_t width;
    int32_t row_count;
    bool top_down;
    int32_t padding;
    FileOffset stored_row_length;  // bytes of a row in the file, its padding included
    // One key per row at most, from the job's stop test; the progress line goes out on every
    // pass, also the one that ends the job.
    static bool stop(void* source, int32_t row)
    {
        JobContext& job = static_cast<BitmapRows*>(source)->job;
        const bool stopping = job.stop_requested != nullptr && job.stop_requested(job.stop_target);
        say(job, ConsoleStream::OUTPUT, PROGRESS_LINE, static_cast<long>(row));
        return stopping;
    }

    static const ColorPlanes* row(void* source, int32_t row)
    {
        BitmapRows& rows = *static_cast<BitmapRows*>(source);
        InputFile& file = rows.job.bitmap;
        if (rows.top_down) {
            const auto stored_index = static_cast<FileOffset>(rows.row_count - 1 - row);
            input_file_seek_to(file, rows.first_row_offset + stored_index * rows.stored_row_length);
        }
        if (!read_pixel_row(file, rows.width, rows.job.planes)) {
            said(rows.job, pixel_read_failure());
            return nullptr;
        }
        if (!rows.top_down && rows.padding != 0)
            input_file_skip(file, static_cast<uint32_t>(rows.padding));
        return &rows.job.planes;
    }
};

void format_into(TextSink& sink, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    format_to(sink, format, arguments);
    va_end(arguments);
}

}  // namespace

void say(JobContext& job, ConsoleStream stream, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    say_arguments(job, stream, format, arguments);
    va_end(arguments);
}

void format_outcome_message(TextSink& sink, const JobOutcome& outcome)
{
    if (outcome.message == nullptr)
        return;
    // A message takes at most one value; one that quotes none ignores it.
    if (outcome.quoted_path != nullptr)
        format_into(sink, outcome.message, outcome.quoted_path);
    else
        format_into(sink, outcome.message, outcome.quoted_value);
}

JobOutcome print_job(JobContext& job, const char* bitmap_path)
{
    InputFile& file = job.bitmap;
    if (!input_file_open(file, bitmap_path))
        return said(job, JobOutcome{JOB_REFUSED, FILE_OPEN_ERROR, bitmap_path, 0});

    uint8_t file_header_bytes[BMP_FILE_HEADER_SIZE];
    if (!input_file_read(file, file_header_bytes, BMP_FILE_HEADER_SIZE))
        return refuse(job, FILE_READ_ERROR);
    const BmpFileHeader file_header = decode_file_header(file_header_bytes);
    if (file_header.bfType != BMP_SIGNATURE)
        return refuse(job, NOT_BMP_FILE);

    uint8_t info_block_bytes[BMP_INFO_BLOCK_SIZE];
    if (!input_file_read(file, info_block_bytes, BMP_INFO_BLOCK_SIZE))
        return refuse(job, FILE_READ_ERROR);
    const BmpInfoBlock info = decode_info_block(info_block_bytes);
    if (info.biCompression != 0)
        return refuse(job, COMPRESSED_NOT_SUPPORTED);
    if (info.biPlanes != 1)
        return refuse(job, MULTIPLANE_NOT_SUPPORTED);
    if (info.biBitCount != 24)
        return refuse(job, ONLY_24BIT_SUPPORTED);

    say(job, ConsoleStream::OUTPUT, FILE_SIZE_LINE, static_cast<long>(file_header.bfSize),
        static_cast<unsigned long>(static_cast<uint32_t>(file_header.bfSize)));
    say(job, ConsoleStream::OUTPUT, SIZE_LINE, static_cast<long>(info.biWidth), static_cast<long>(info.biHeight));

    // The planes hold at most PLANE_CAPACITY pixels, and the scale is defined only from 1 up.
    if (info.biWidth < 1 || info.biWidth > PLANE_CAPACITY)
        return refuse(job, WIDTH_NOT_SUPPORTED, info.biWidth);
    // The one height whose row count has no positive value.
    if (info.biHeight == INT32_MIN)
        return refuse(job, HEIGHT_NOT_SUPPORTED, info.biHeight);

    input_file_seek_to(file, file_header.bfOffBits);
    if (job.before_printing != nullptr)
        job.before_printing();

    const bool top_down = info.biHeight < 0;
    BitmapRows rows{
        .job = job,
        .first_row_offset = file_header.bfOffBits,
        .width = info.biWidth,
        .row_count = top_down ? -info.biHeight : info.biHeight,
        .top_down = top_down,
        .padding = row_padding(info.biWidth),
        .stored_row_length = static_cast<FileOffset>(BYTES_PER_PIXEL * info.biWidth + row_padding(info.biWidth)),
    };
    const PageEnd end = send_page(job.printer, PageRows{
                                                   .width = rows.width,
                                                   .count = rows.row_count,
                                                   .stop = BitmapRows::stop,
                                                   .row = BitmapRows::row,
                                                   .source = &rows,
                                               });
    input_file_close(file);
    // The message of a row that could not be read went out before the closing sequence.
    if (end == PageEnd::ROW_MISSING)
        return pixel_read_failure();
    return JobOutcome{JOB_COMPLETED, nullptr, nullptr, 0};
}
