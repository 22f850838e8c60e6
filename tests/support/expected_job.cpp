/*
 * Models a print job in memory, turning a bitmap's bytes into the console text, exit status and
 * printer stream to expect. The public job functions go through model_job, which checks the
 * headers, then the dimensions, and then walks the rows from the picture's bottom upwards. A
 * refusal returns early with an empty stream; once the rows begin, every way out of the loop leads
 * to the closing sequence. The console text is put together from the same small functions that
 * tests can call by themselves.
 */
#include "tests/support/expected_job.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "tests/support/bitmap_builder.h"

namespace test_support {

namespace {

constexpr int32_t WIDEST_ROW = 1280;
constexpr int16_t LARGEST_SCALE = 8;

// The result must fit in 159 characters, because vsnprintf returns the full length even when it
// cuts the text short, and that length is used to copy from the buffer.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...)
{
    char text[160];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return std::string(text, static_cast<size_t>(length));
}

ExpectedJob refused(Machine machine, std::string error, std::string output_after_banner = {})
{
    ExpectedJob job;
    job.console = {STATUS_REFUSED, banner(machine) + output_after_banner, std::move(error)};
    return job;
}

// The message a header refusal gives, or none when the headers pass the job's first checks.
std::optional<std::string> header_refusal(const std::vector<uint8_t>& bitmap)
{
    if (bitmap.size() < FILE_HEADER_SIZE)
        return "File Read Error\r\n";
    if (field_value(bitmap, BF_TYPE) != 0x4D42)
        return "Not 'BMP' File\r\n";
    // Checked after the type, so a short file of another type is reported as not a BMP rather than
    // as a read error.
    if (bitmap.size() < HEADERS_SIZE)
        return "File Read Error\r\n";
    if (field_value(bitmap, BI_COMPRESSION) != 0)
        return "Not Support Comprssed 'BMP' File\r\n";
    if (field_value(bitmap, BI_PLANES) != 1)
        return "Not Support MultiPlane 'BMP' File\r\n";
    if (field_value(bitmap, BI_BIT_COUNT) != 24)
        return "Support 24Bit Color 'BMP' File Only\r\n";
    return std::nullopt;
}

// The row of the picture that lies index rows above its bottom row, as the file stores it, into
// pixels; false when the file does not hold them all.
bool row_from_bottom(const std::vector<uint8_t>& bitmap, int32_t width, int32_t height, int64_t index,
                     std::vector<Pixel>& pixels)
{
    const bool top_down = height < 0;
    const int64_t row_count = top_down ? -int64_t{height} : height;
    // Bottom-up, the file's first row is the picture's bottom row; top-down, its last.
    const auto stored_index = static_cast<uint64_t>(top_down ? row_count - 1 - index : index);
    // Bytes that hold pixels, without any padding after them. The check below uses this count, so
    // a last row that lacks only its padding is still read.
    const uint64_t pixel_bytes = 3 * static_cast<uint64_t>(width);
    // Worked out in 64 bits, so a large offset or row index cannot wrap round and pass the size
    // check.
    const uint64_t start =
        field_value(bitmap, BF_OFF_BITS) + stored_index * static_cast<uint64_t>(stored_row_length(width));
    if (start + pixel_bytes > bitmap.size())
        return false;
    pixels.clear();
    for (uint64_t k = start; k < start + pixel_bytes; k += 3)
        pixels.push_back(Pixel{bitmap[k + 2], bitmap[k + 1], bitmap[k]});  // stored blue, green, red
    return true;
}

}  // namespace

std::string banner(Machine machine)
{
    return std::string("VOLTENA 24Bit COLOR BMP PRINT V2.0") +
           (machine == Machine::DOSV ? "[DOS/V]\r\n" : "[PC98]\r\n");
}

// A stated size of 0xFFFFFFFF shows as -1 and FFFFFFFFH.
std::string size_lines(uint32_t stated_file_size, int32_t width, int32_t height)
{
    // The stated size is shown as a signed number and as its 8 hexadecimal digits.
    return formatted("FileSize=%12" PRId32 "(%08" PRIX32 "H)\r\n", static_cast<int32_t>(stated_file_size),
                     stated_file_size) +
           formatted("Size X=%12" PRId32 ",Y=%12" PRId32 "\r\n", width, height);
}

std::string progress_line(int32_t row)
{
    return formatted("Line %12" PRId32 "\r", row);
}

// The largest whole factor that keeps the row within 1280 dots, at most 8: width 500 gives 2, 1280
// gives 1, and 100 gives 8 rather than 12.
int16_t expected_scale(int32_t width)
{
    if (width < 1 || width > WIDEST_ROW)
        throw std::invalid_argument("no scale for a width of " + std::to_string(width));
    return static_cast<int16_t>(std::min<int32_t>(LARGEST_SCALE, WIDEST_ROW / width));
}

// A CR already in the text is kept, so CR LF comes out as CR CR LF.
std::string as_dos_text(const std::string& text)
{
    std::string dos;
    for (const char c : text) {
        if (c == '\n')
            dos += '\r';
        dos += c;
    }
    return dos;
}

ExpectedConsole expected_console_without_argument(Machine machine)
{
    return {STATUS_REFUSED, banner(machine), ""};
}

ExpectedConsole expected_console_unopened(const std::string& path, Machine machine)
{
    return {STATUS_REFUSED, banner(machine), "File Open Error [" + path + "]\r\n"};
}

namespace {

// The job as modelled; the printer stream only when asked for, as it costs the most.
ExpectedJob model_job(const std::vector<uint8_t>& bitmap, const JobRun& run, bool with_stream)
{
    // Must come before the fields are read: passing it means that the file holds both headers in
    // full.
    if (const std::optional<std::string> message = header_refusal(bitmap))
        return refused(run.machine, *message);

    const auto width = static_cast<int32_t>(field_value(bitmap, BI_WIDTH));
    const auto height = static_cast<int32_t>(field_value(bitmap, BI_HEIGHT));
    const std::string sizes = size_lines(field_value(bitmap, BF_SIZE), width, height);
    if (width < 1 || width > WIDEST_ROW)
        return refused(run.machine, formatted("Support 'BMP' Width 1 to 1280 Only [biWidth=%" PRId32 "]\r\n", width),
                       sizes);
    // Its row count, 2147483648, would not fit the 32-bit row counter below.
    if (height == INT32_MIN)
        return refused(run.machine, formatted("Not Support 'BMP' Height [biHeight=%" PRId32 "]\r\n", height), sizes);

    ExpectedJob job;
    job.console.output = banner(run.machine) + sizes;
    if (with_stream)
        job.stream.setup();
    const int16_t scale = expected_scale(width);
    const int64_t row_count = height < 0 ? -int64_t{height} : height;
    std::vector<Pixel> pixels;
    for (int32_t row = 0; row < row_count; ++row) {
        job.console.output += progress_line(row);
        if (run.escape_at_row == row)
            break;
        if (!row_from_bottom(bitmap, width, height, row, pixels)) {
            job.console.status = STATUS_INCOMPLETE;
            job.console.error = "\r\nFile Read Error\r\n";
            break;
        }
        if (with_stream)
            job.stream.row(pixels, scale, "row " + std::to_string(row));
        ++job.rows_sent;
    }
    // Also reached after ESC, after a row that could not be read and for a height of 0, where
    // setup is followed directly by closing.
    if (with_stream)
        job.stream.closing();
    return job;
}

}  // namespace

ExpectedJob expected_job(const std::vector<uint8_t>& bitmap, const JobRun& run)
{
    return model_job(bitmap, run, true);
}

// Leaves the stream unbuilt, which changes nothing in the console's text or status.
ExpectedConsole expected_console(const std::vector<uint8_t>& bitmap, const JobRun& run)
{
    return model_job(bitmap, run, false).console;
}

ExpectedStream expected_job_stream(const std::vector<uint8_t>& bitmap, const JobRun& run)
{
    return expected_job(bitmap, run).stream;
}

}  // namespace test_support
