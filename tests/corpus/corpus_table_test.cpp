// Every malformed bitmap of the corpus, run through the built program end to end on both
// machines: its exit status, its standard error exactly, its console output and every byte the
// printer received.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/corpus/bitmap_corpus.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/printer_stream.h"
#include "tests/support/scratch_directory.h"

namespace bitmap_corpus {
// Failures name the case, not its bytes.
void PrintTo(const CorpusCase& bitmap, std::ostream* stream)
{
    *stream << bitmap.name;
}
}  // namespace bitmap_corpus

namespace {

using bitmap_corpus::Bytes;
using bitmap_corpus::Console;
using bitmap_corpus::CorpusCase;
using test_support::ChildOutcome;
using test_support::ExpectedStream;
using test_support::Pixel;

struct Machine {
    const char* program_name;
    const char* mode_line;
};
constexpr Machine MACHINES[] = {{"voltena", "[PC98]\r\n"}, {"VOLTENAX", "[DOS/V]\r\n"}};

int32_t little_endian_at(const Bytes& file, size_t offset)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= uint32_t{file[offset + i]} << (8 * i);
    return static_cast<int32_t>(value);
}

std::string expected_output(const CorpusCase& bitmap, const Machine& machine)
{
    std::string output = std::string("VOLTENA 24Bit COLOR BMP PRINT V2.0") + machine.mode_line;
    if (bitmap.expected.console == Console::BANNER_ONLY)
        return output;
    const int32_t file_size = little_endian_at(bitmap.bytes, 2);
    char line[80];
    std::snprintf(line, sizeof line, "FileSize=%12ld(%08lXH)\r\n", long{file_size},
                  static_cast<unsigned long>(static_cast<uint32_t>(file_size)));
    output += line;
    std::snprintf(line, sizeof line, "Size X=%12ld,Y=%12ld\r\n", long{little_endian_at(bitmap.bytes, 18)},
                  long{little_endian_at(bitmap.bytes, 22)});
    output += line;
    if (bitmap.expected.console == Console::DIMENSIONS)
        return output;
    // A row whose read failed has had its progress line too.
    const int32_t tried_rows = bitmap.expected.printed_rows + (bitmap.expected.status == 2 ? 1 : 0);
    for (int32_t row = 0; row < tried_rows; ++row) {
        std::snprintf(line, sizeof line, "Line %12ld\r", long{row});
        output += line;
    }
    return output;
}

ExpectedStream expected_stream(const CorpusCase& bitmap)
{
    const bitmap_corpus::StoredRows stored = bitmap_corpus::rows_in_print_order(bitmap.bytes, bitmap.expected.printed_rows);
    EXPECT_EQ(static_cast<int32_t>(stored.rows.size()), bitmap.expected.printed_rows)
        << "the table promises more rows than the file holds";
    const auto scale = static_cast<int16_t>(std::min(8, 1280 / std::max(stored.width, 1)));
    ExpectedStream stream;
    stream.setup();
    for (size_t r = 0; r < stored.rows.size(); ++r) {
        std::vector<Pixel> pixels;
        for (size_t k = 0; k + 2 < stored.rows[r].size(); k += 3)
            pixels.push_back(Pixel{stored.rows[r][k + 2], stored.rows[r][k + 1], stored.rows[r][k]});
        stream.row(pixels, scale, "row " + std::to_string(r));
    }
    return stream.closing();
}

class MalformedBitmap : public testing::TestWithParam<CorpusCase> {};

TEST_P(MalformedBitmap, EndsWithItsStatusMessageAndPrinterStream)
{
    const CorpusCase& bitmap = GetParam();
    const test_support::ScratchDirectory directory;
    const std::string bitmap_path = directory / (bitmap.name + ".bmp");
    test_support::write_file(bitmap_path, bitmap.bytes);

    for (const Machine& machine : MACHINES) {
        SCOPED_TRACE(machine.program_name);
        const std::string printer_path = directory / (std::string(machine.program_name) + ".prn");
        const ChildOutcome outcome = test_support::run_child({.executable = VOLTENA_PROGRAM,
                                                              .arguments = {machine.program_name, bitmap_path},
                                                              .environment = {{"VOLTENA_PRINTER", printer_path}}});

        ASSERT_TRUE(outcome.status.exited()) << outcome.status << "\n" << outcome.standard_error;
        EXPECT_EQ(outcome.status.value, bitmap.expected.status);
        EXPECT_EQ(outcome.standard_error, bitmap.expected.error);
        EXPECT_EQ(outcome.standard_output, expected_output(bitmap, machine));
        if (bitmap.expected.printed_rows < 0) {
            EXPECT_FALSE(test_support::file_exists(printer_path)) << "a refused bitmap reached the printer";
        } else {
            const std::vector<uint8_t> printed = test_support::read_file(printer_path);
            EXPECT_TRUE(expected_stream(bitmap).matches(printed));
        }
    }
}

std::string case_name(const testing::TestParamInfo<CorpusCase>& info)
{
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, MalformedBitmap, testing::ValuesIn(bitmap_corpus::malformed_bitmaps()), case_name);

}  // namespace
