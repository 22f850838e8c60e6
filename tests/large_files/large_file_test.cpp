// Bitmaps whose pixel rows lie past 2 GiB and past 4 GiB in sparse files: the job reaches them
// through 64-bit file offsets and prints them like any other, end to end.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "tests/support/bitmap_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/expected_job.h"
#include "tests/support/printer_stream.h"
#include "tests/support/scratch_directory.h"

namespace {

using test_support::BitmapHeader;
using test_support::ChildOutcome;
using test_support::ExpectedStream;
using test_support::RowOrder;

constexpr uint32_t GIB = 1u << 30;

struct LargeFile {
    const char* name;
    uint32_t first_row_offset;  // bfOffBits
    int32_t width;
    int32_t height;
    RowOrder order;
};

// Offsets a signed 32-bit position cannot hold, and rows that run on across 4 GiB, where a 32-bit
// unsigned position would wrap to the start of the file.
constexpr LargeFile LARGE_FILES[] = {
    {"rows_past_2GiB_bottom_up", 2 * GIB + 64, 5, 3, RowOrder::BOTTOM_UP},
    {"rows_past_2GiB_top_down", 2 * GIB + 64, 5, 3, RowOrder::TOP_DOWN},
    {"rows_across_4GiB_bottom_up", 0xFFFFFF00, 7, 40, RowOrder::BOTTOM_UP},
    {"rows_across_4GiB_top_down", 0xFFFFFF00, 7, 40, RowOrder::TOP_DOWN},
};

// Headers at the start, pixel rows at the offset, a hole between them.
void write_sparse_bitmap(const std::string& path, const std::vector<uint8_t>& headers, uint64_t pixels_offset,
                         const std::vector<uint8_t>& pixels)
{
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0) << strerror(errno);
    EXPECT_EQ(pwrite(file, headers.data(), headers.size(), 0), static_cast<ssize_t>(headers.size()));
    EXPECT_EQ(pwrite(file, pixels.data(), pixels.size(), static_cast<off_t>(pixels_offset)),
              static_cast<ssize_t>(pixels.size()))
        << strerror(errno);
    close(file);
}

// Failures name the case, not its bytes.
void PrintTo(const LargeFile& large, std::ostream* stream)
{
    *stream << large.name;
}

class LargeSparseFile : public testing::TestWithParam<LargeFile> {};

TEST_P(LargeSparseFile, PrintsEveryRow)
{
    const LargeFile& large = GetParam();
    const test_support::Picture picture = test_support::random_picture(large.width, large.height, 11);

    BitmapHeader header;
    header.bfOffBits = large.first_row_offset;
    header.bfSize = 0xFFFFFFFF;  // a real file size would not fit
    header.biWidth = large.width;
    header.biHeight = large.order == RowOrder::TOP_DOWN ? -large.height : large.height;
    const std::vector<uint8_t> compact = test_support::encode_bitmap(picture, large.order);
    const std::vector<uint8_t> pixels(compact.begin() + 54, compact.end());

    const test_support::ScratchDirectory directory;
    const std::string bitmap_path = directory / "large.bmp";
    write_sparse_bitmap(bitmap_path, test_support::encode_header(header), large.first_row_offset, pixels);
    if (HasFatalFailure())
        return;

    const ExpectedStream expected =
        ExpectedStream().setup().picture_rows(picture, test_support::expected_scale(large.width)).closing();
    for (const char* program_name : {"voltena", "VOLTENAX"}) {
        SCOPED_TRACE(program_name);
        const std::string printer_path = directory / "printer.prn";
        const ChildOutcome outcome = test_support::run_child({.executable = VOLTENA_PROGRAM,
                                                              .arguments = {program_name, bitmap_path},
                                                              .environment = {{"VOLTENA_PRINTER", printer_path}}});
        ASSERT_TRUE(outcome.status.exited()) << outcome.status;
        EXPECT_EQ(outcome.status.value, 0);
        EXPECT_EQ(outcome.standard_error, "");
        EXPECT_TRUE(expected.matches(test_support::read_file(printer_path)));
    }
}

std::string case_name(const testing::TestParamInfo<LargeFile>& large)
{
    return large.param.name;
}

INSTANTIATE_TEST_SUITE_P(Offsets, LargeSparseFile, testing::ValuesIn(LARGE_FILES), case_name);

}  // namespace
