#include "tests/fuzz/job_check.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "job/print_job.h"
#include "tests/fuzz/memory_platform.h"
#include "tests/fuzz/stream_check.h"

namespace {

constexpr int COMPLETED = 0;
constexpr int REFUSED = 1;
constexpr int INCOMPLETE = 2;
constexpr size_t HEADERS_SIZE = 58;
constexpr char BANNER[] = "VOLTENA 24Bit COLOR BMP PRINT V2.0";

// What a job must do with a bitmap, worked out from its bytes alone.
struct ExpectedJob {
    int status = COMPLETED;
    std::string error;
    std::string output_after_mode_line;
    int32_t width = 0;
    std::vector<const uint8_t*> rows;  // stored pixels of each printed row, in printing order
};

uint32_t unsigned_at(const uint8_t* data, size_t offset, size_t size)
{
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value |= uint32_t{data[offset + i]} << (8 * i);
    return value;
}

int32_t signed_at(const uint8_t* data, size_t offset)
{
    return static_cast<int32_t>(unsigned_at(data, offset, 4));
}

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...)
{
    char text[120];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

ExpectedJob refusal(const char* error)
{
    ExpectedJob job;
    job.status = REFUSED;
    job.error = error;
    return job;
}

ExpectedJob expect_job(const uint8_t* data, size_t size)
{
    if (size < 14)
        return refusal("File Read Error\r\n");
    if (unsigned_at(data, 0, 2) != 0x4D42)
        return refusal("Not 'BMP' File\r\n");
    if (size < HEADERS_SIZE)
        return refusal("File Read Error\r\n");
    if (unsigned_at(data, 30, 4) != 0)
        return refusal("Not Support Comprssed 'BMP' File\r\n");
    if (unsigned_at(data, 26, 2) != 1)
        return refusal("Not Support MultiPlane 'BMP' File\r\n");
    if (unsigned_at(data, 28, 2) != 24)
        return refusal("Support 24Bit Color 'BMP' File Only\r\n");

    ExpectedJob job;
    const int32_t file_size = signed_at(data, 2);
    const int32_t width = signed_at(data, 18);
    const int32_t height = signed_at(data, 22);
    job.output_after_mode_line = formatted("FileSize=%12" PRId32 "(%08" PRIX32 "H)\r\n", file_size,
                                           static_cast<uint32_t>(file_size)) +
                                 formatted("Size X=%12" PRId32 ",Y=%12" PRId32 "\r\n", width, height);
    if (width < 1 || width > 1280) {
        job.status = REFUSED;
        job.error = formatted("Support 'BMP' Width 1 to 1280 Only [biWidth=%" PRId32 "]\r\n", width);
        return job;
    }
    if (height == INT32_MIN) {
        job.status = REFUSED;
        job.error = formatted("Not Support 'BMP' Height [biHeight=%" PRId32 "]\r\n", height);
        return job;
    }

    // Rows go to the printer bottom row first: a top-down file is read from its end.
    job.width = width;
    const uint64_t first_row = unsigned_at(data, 10, 4);
    const bool top_down = height < 0;
    const int64_t row_count = top_down ? -int64_t{height} : height;
    const uint64_t pixel_bytes = 3 * static_cast<uint64_t>(width);
    const uint64_t stored_length = (pixel_bytes + 3) / 4 * 4;
    for (int64_t i = 0; i < row_count; ++i) {
        job.output_after_mode_line += formatted("Line %12" PRId64 "\r", i);
        const auto index = static_cast<uint64_t>(top_down ? row_count - 1 - i : i);
        const uint64_t start = first_row + index * stored_length;
        if (start + pixel_bytes > size) {
            job.status = INCOMPLETE;
            job.error = "\r\nFile Read Error\r\n";
            break;
        }
        job.rows.push_back(data + start);
    }
    return job;
}

struct Machine {
    const char* program_name;
    const char* mode_line;
    size_t read_limit;  // the DOS/V run also gets its file in short, odd-sized reads
};
constexpr Machine MACHINES[] = {{"voltena", "[PC98]\r\n", SIZE_MAX}, {"VOLTENAX", "[DOS/V]\r\n", 509}};

std::string check_samples(const ExpectedJob& expected, const std::vector<uint8_t>& printed,
                          const stream_check::StreamShape& shape)
{
    if (shape.rows.size() != expected.rows.size())
        return "the printer received " + std::to_string(shape.rows.size()) + " rows instead of " +
               std::to_string(expected.rows.size());
    for (size_t r = 0; r < shape.rows.size(); ++r) {
        const stream_check::PrintedRow& row = shape.rows[r];
        if (row.width != expected.width)
            return "row " + std::to_string(r) + " has the width " + std::to_string(row.width);
        // Red, then green, then blue, each from the row's last pixel to its first; stored blue
        // green red.
        const auto width = static_cast<size_t>(row.width);
        const uint8_t* sample = printed.data() + row.samples_offset;
        for (size_t plane = 0; plane < 3; ++plane)
            for (size_t k = width; k-- > 0;)
                if (*sample++ != expected.rows[r][3 * k + 2 - plane])
                    return "row " + std::to_string(r) + " has a wrong sample at offset " +
                           std::to_string(sample - 1 - printed.data());
    }
    return {};
}

std::string check_one_machine(const Machine& machine, const uint8_t* data, size_t size,
                              const ExpectedJob& expected, std::vector<uint8_t>& printed)
{
    memory_platform::reset(data, size, machine.read_limit);
    const char* const arguments[] = {machine.program_name, "fuzzed.bmp", nullptr};
    const int status = print_job(2, arguments);
    memory_platform::JobRecord record = memory_platform::finish();

    if (status != expected.status)
        return "exit status " + std::to_string(status) + " instead of " + std::to_string(expected.status);
    if (record.error != expected.error)
        return "standard error \"" + record.error + "\" instead of \"" + expected.error + "\"";
    if (record.output != BANNER + std::string(machine.mode_line) + expected.output_after_mode_line)
        return "unexpected standard output \"" + record.output + "\"";
    if (record.file_left_open)
        return "the bitmap file was left open";
    if (!record.file_misuse.empty())
        return "the bitmap file was " + record.file_misuse;
    if (record.handshake_violations != 0)
        return std::to_string(record.handshake_violations) + " printer handshake violations";
    if (record.printer_bytes_taken != record.printed.size())
        return "the printer took " + std::to_string(record.printer_bytes_taken) + " bytes but handed over " +
               std::to_string(record.printed.size());

    printed = std::move(record.printed);
    if (status == REFUSED)
        return printed.empty() ? std::string() : "a refused bitmap sent " + std::to_string(printed.size()) + " bytes";
    stream_check::StreamShape shape;
    const std::string shape_breach = stream_check::check_stream_shape(printed, shape);
    if (!shape_breach.empty())
        return shape_breach;
    return check_samples(expected, printed, shape);
}

}  // namespace

std::string run_job_and_check(const uint8_t* data, size_t size)
{
    const ExpectedJob expected = expect_job(data, size);
    std::vector<uint8_t> streams[2];
    for (size_t m = 0; m < 2; ++m) {
        const std::string breach = check_one_machine(MACHINES[m], data, size, expected, streams[m]);
        if (!breach.empty())
            return std::string(MACHINES[m].program_name) + ": " + breach;
    }
    if (streams[0] != streams[1])
        return "the two machines received different streams";
    return {};
}
