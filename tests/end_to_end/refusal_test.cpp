// Jobs the built program refuses: exit status 1, one exact message, and not a single byte for
// the printer, so its output is never even created.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "tests/end_to_end/job_run.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/expected_job.h"

namespace end_to_end {
namespace {

using test_support::BitmapHeader;
using test_support::ExpectedConsole;
using test_support::Machine;
using test_support::first_bytes_of_valid_bitmap;
using test_support::one_pixel_bitmap_with;

// Decides what the test puts at the path before the run. NONE passes no argument at all, and
// MISSING_FILE passes the path but creates nothing there.
enum class Argument { NONE, MISSING_FILE, DIRECTORY, BITMAP };

struct Refusal {
    std::string case_name;
    Argument argument;
    // Written to disk only for BITMAP and left empty in the other cases.
    std::vector<uint8_t> file;
    std::string message;  // "%s" stands for the path as given
};

// Starts from a one-pixel bitmap and lets change spoil its header, so the refusal comes from the
// altered fields. Setting bfType to 0x424D, for example, stores the bytes as MB, because the field
// is little-endian and a valid file has 0x4D42.
Refusal header_refusal(std::string case_name, const std::function<void(BitmapHeader&)>& change,
                       std::string message)
{
    return {std::move(case_name), Argument::BITMAP, one_pixel_bitmap_with(change), std::move(message)};
}

// Refusals the program makes once it has reported the header it read.
Refusal dimension_refusal(std::string case_name, int32_t width, int32_t height, std::string message)
{
    // Only the two dimensions are changed. The widths 0, 1281 and -1 lie just outside or below the
    // accepted 1 to 1280, and INT32_MIN is the one height whose negation does not fit in 32 bits.
    return {std::move(case_name), Argument::BITMAP, one_pixel_bitmap_with([&](BitmapHeader& header) {
                header.biWidth = width;
                header.biHeight = height;
            }),
            std::move(message)};
}

std::vector<Refusal> refusals()
{
    // Shared by the three truncated files, of 10, 40 and 57 bytes.
    const std::string read_error = "File Read Error\r\n";
    return {
        {"NoArgument", Argument::NONE, {}, ""},
        {"FileThatDoesNotExist", Argument::MISSING_FILE, {}, "File Open Error [%s]\r\n"},
        {"Directory", Argument::DIRECTORY, {}, "File Open Error [%s]\r\n"},
        {"TenBytes", Argument::BITMAP, first_bytes_of_valid_bitmap(10), read_error},
        {"FortyBytesStartingWithBM", Argument::BITMAP, first_bytes_of_valid_bitmap(40), read_error},
        {"OneByteShortOfTheInfoBlock", Argument::BITMAP, first_bytes_of_valid_bitmap(57), read_error},
        header_refusal("SignatureReversed", [](BitmapHeader& h) { h.bfType = 0x424D; }, "Not 'BMP' File\r\n"),
        header_refusal("CompressedAndMultiPlaneGivesTheCompressionMessageOnly",
                       [](BitmapHeader& h) {
                           // Both fields are wrong at once, which pins the order of the checks:
                           // compression is reported first and the planes are not mentioned.
                           h.biCompression = 1;
                           h.biPlanes = 2;
                       },
                       "Not Support Comprssed 'BMP' File\r\n"),
        header_refusal("TwoPlanes", [](BitmapHeader& h) { h.biPlanes = 2; }, "Not Support MultiPlane 'BMP' File\r\n"),
        header_refusal("EightBitsPerPixel", [](BitmapHeader& h) { h.biBitCount = 8; },
                       "Support 24Bit Color 'BMP' File Only\r\n"),
        dimension_refusal("WidthZero", 0, 1, "Support 'BMP' Width 1 to 1280 Only [biWidth=0]\r\n"),
        dimension_refusal("WidthOneOverThePlanes", 1281, 1, "Support 'BMP' Width 1 to 1280 Only [biWidth=1281]\r\n"),
        dimension_refusal("WidthNegative", -1, 1, "Support 'BMP' Width 1 to 1280 Only [biWidth=-1]\r\n"),
        dimension_refusal("HeightWithNoPositiveRowCount", 1, INT32_MIN,
                          "Not Support 'BMP' Height [biHeight=-2147483648]\r\n"),
    };
}

// The console of the refused job, the header report included for refusals made after it.
ExpectedConsole expected_console_of(const Refusal& refusal, const std::string& path)
{
    switch (refusal.argument) {
    case Argument::NONE: return test_support::expected_console_without_argument(Machine::PC98);
    case Argument::BITMAP: return test_support::expected_console(refusal.file);
    // Covers MISSING_FILE and DIRECTORY, which the program is expected to report alike. The path
    // is needed because the message quotes it.
    default: return test_support::expected_console_unopened(path, Machine::PC98);
    }
}

// Makes GoogleTest show a failing parameter by its case name instead of dumping the object's
// bytes.
void PrintTo(const Refusal& refusal, std::ostream* stream)
{
    *stream << refusal.case_name;
}

class RefusedJobTest : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedJobTest, EndsWithStatusOneAndTheMessageBeforeAnyPrinterOutput)
{
    const Refusal& refusal = GetParam();
    // A new directory for each case, so a printer file found after the run can only come from that
    // run.
    const ScratchDirectory scratch;
    const std::string path = scratch / "refused.bmp";
    std::vector<std::string> arguments;
    if (refusal.argument == Argument::BITMAP)
        test_support::write_file(path, refusal.file);
    if (refusal.argument == Argument::DIRECTORY)
        std::filesystem::create_directory(path);
    // A missing file still passes its path, so the program has something to fail to open.
    if (refusal.argument != Argument::NONE)
        arguments.push_back(path);

    const ChildOutcome outcome = run_child(printing(scratch, arguments));

    const ExpectedConsole expected = expected_console_of(refusal, path);
    EXPECT_EQ(outcome.status, ExitStatus::exited(1));
    // The expected console is computed from the file's bytes or the path, so the header report is
    // checked too when the refusal comes after it.
    EXPECT_EQ(outcome.standard_output, expected.output);
    EXPECT_EQ(outcome.standard_error, expected.error);
    // The scratch path is not known when the case list is built, so it is filled in here: File
    // Open Error [%s] becomes File Open Error [<scratch>/refused.bmp].
    std::string message = refusal.message;
    if (const size_t placeholder = message.find("%s"); placeholder != std::string::npos)
        message.replace(placeholder, 2, path);
    // Standard error is compared a second time, with the literal text of the case, so a mistake
    // shared by the program and the computed console still shows. For NoArgument this requires it
    // to be empty.
    EXPECT_EQ(outcome.standard_error, message);
    EXPECT_FALSE(file_exists(printer_path(scratch))) << "the printer output was created";
}

// The case name becomes part of the test name, so it must be unique in the list and use only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Refusals, RefusedJobTest, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<Refusal>& tested) { return tested.param.case_name; });

}  // namespace
}  // namespace end_to_end
