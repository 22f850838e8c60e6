// Whole jobs of the built program on accepted bitmaps: the console, the exit status and the
// printer's stream, each compared byte for byte.

#include <gtest/gtest.h>

#include <string.h>

#include <cerrno>
#include <filesystem>

#include "tests/end_to_end/job_run.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/expected_job.h"
#include "tests/support/printer_stream.h"

namespace end_to_end {
namespace {

using test_support::BitmapHeader;
using test_support::encode_bitmap;
using test_support::ExpectedConsole;
using test_support::ExpectedStream;
using test_support::expected_console;
using test_support::Machine;
using test_support::Picture;
using test_support::RowOrder;

// The stream of the whole picture, bottom row first.
ExpectedStream stream_of_whole_picture(const Picture& picture, int16_t scale)
{
    ExpectedStream stream;
    stream.setup().picture_rows(picture, scale).closing();
    return stream;
}

// Seven pixels make 21 bytes a row, stored as 24: every row is followed by padding.
constexpr int32_t SMALL_WIDTH = 7;
// With 24 stored bytes a row and 54 bytes of headers, a whole small file is 54 + 5 * 24 = 174
// bytes; the cut-file test depends on this arithmetic.
constexpr int32_t SMALL_HEIGHT = 5;
// Passed to the expected stream for the 7 pixel wide picture. The single-pixel test spells the
// same 8 out in its row command, as 8/1 in both directions.
constexpr int16_t SCALE_UP_TO_160_WIDE = 8;

Picture small_picture()
{
    return test_support::random_picture(SMALL_WIDTH, SMALL_HEIGHT, 7005);
}

// One way of starting the program. program_name is applied after link, so it wins if both are set;
// a case that sets neither would run under the name that printing() gives, "voltena".
struct ProgramName {
    const char* case_name;
    const char* link;          // a link to the program at this path in the scratch directory, or none
    const char* program_name;  // argument 0; none: the link's whole path
    // The machine whose banner line the console must show; the printer's stream is expected to be
    // the same for either.
    Machine machine;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when it reports a
// parameter, so a failure shows the case name instead of a dump of the struct's bytes.
void PrintTo(const ProgramName& name, std::ostream* stream)
{
    *stream << name.case_name;
}

class ProgramNameTest : public testing::TestWithParam<ProgramName> {};

// Runs the same picture under each name. Only the console expectation takes the machine from the
// parameter; the stream expectation does not, so a name that changed the printed bytes would fail
// here.
TEST_P(ProgramNameTest, SelectsTheMachineAndPrintsTheSamePicture)
{
    const ProgramName& name = GetParam();
    const ScratchDirectory scratch;
    const Picture picture = small_picture();
    const std::vector<uint8_t> file = encode_bitmap(picture);
    test_support::write_file(scratch / "picture.bmp", file);

    ChildProcess child = printing(scratch, {scratch / "picture.bmp"});
    if (name.link != nullptr) {
        // Both the file executed and argument 0 become the link's whole path, so a marker in a
        // directory name reaches the program too, as in VOLTENAX/voltena.
        child.executable = scratch.symbolic_link(name.link, VOLTENA_PROGRAM);
        child.arguments[0] = child.executable;
    }
    // The test is for null, not for emptiness: the case with "" really starts the program with an
    // empty argument 0.
    if (name.program_name != nullptr)
        child.arguments[0] = name.program_name;
    const ChildOutcome outcome = run_child(child);

    EXPECT_EQ(outcome.status, ExitStatus::exited(0));
    EXPECT_EQ(outcome.standard_output, expected_console(file, {name.machine}).output);
    EXPECT_EQ(outcome.standard_error, "");
    // An assertion, not an expectation: without the file there is nothing to read, so the test
    // stops here.
    ASSERT_TRUE(file_exists(printer_path(scratch))) << "no printer output at " << printer_path(scratch);
    const std::vector<uint8_t> printed = read_file(printer_path(scratch));
    EXPECT_TRUE(stream_of_whole_picture(picture, SCALE_UP_TO_160_WIDE).matches(printed));
}

// The cases separate what decides the machine. The built file run with VOLTENAX as argument 0
// gives DOSV, so the file's own name is not what counts; the marker may stand anywhere in the
// path, and voltenax in lower case does not match.
INSTANTIATE_TEST_SUITE_P(
    ProgramNames, ProgramNameTest,
    testing::Values(ProgramName{"PlainName", nullptr, "voltena", Machine::PC98},
                    ProgramName{"MarkerAsArgumentZeroOfTheBuiltFile", nullptr, "VOLTENAX", Machine::DOSV},
                    ProgramName{"LinkNamedWithTheMarker", "VOLTENAX", nullptr, Machine::DOSV},
                    ProgramName{"StartedFromADirectoryNamedWithTheMarker", "VOLTENAX/voltena", nullptr, Machine::DOSV},
                    ProgramName{"MarkerInsideALongerName", "bin/OLDVOLTENAX2.EXE", nullptr, Machine::DOSV},
                    ProgramName{"MarkerInLowerCase", "voltenax", nullptr, Machine::PC98},
                    ProgramName{"EmptyArgumentZero", nullptr, "", Machine::PC98}),
    [](const testing::TestParamInfo<ProgramName>& tested) { return std::string(tested.param.case_name); });

// The file stores the picture's top row first, yet the expected stream is built from the picture
// alone and still starts with the bottom row. A program that sent rows in stored order would fail.
TEST(PrintingJob, TopDownFileGivesTheStreamOfTheBottomUpOne)
{
    const ScratchDirectory scratch;
    const Picture picture = small_picture();
    const std::vector<uint8_t> file = encode_bitmap(picture, RowOrder::TOP_DOWN);
    test_support::write_file(scratch / "top-down.bmp", file);

    const ChildOutcome outcome = run_child(printing(scratch, {scratch / "top-down.bmp"}));

    EXPECT_EQ(outcome.status, ExitStatus::exited(0));
    EXPECT_EQ(outcome.standard_output, expected_console(file).output);
    EXPECT_EQ(outcome.standard_error, "");
    ASSERT_TRUE(file_exists(printer_path(scratch)));
    const std::vector<uint8_t> printed = read_file(printer_path(scratch));
    EXPECT_TRUE(stream_of_whole_picture(picture, SCALE_UP_TO_160_WIDE).matches(printed));
}

TEST(PrintingJob, SinglePixelBitmapOfFiftyEightBytes)
{
    const ScratchDirectory scratch;
    const Picture picture{1, {{{10, 20, 30}}}};
    const std::vector<uint8_t> file = encode_bitmap(picture);
    // 54 bytes of headers, 3 of pixel data and 1 of padding that brings the row to 4 bytes.
    ASSERT_EQ(file.size(), 58u);
    test_support::write_file(scratch / "one.bmp", file);

    const ChildOutcome outcome = run_child(printing(scratch, {scratch / "one.bmp"}));

    EXPECT_EQ(outcome.status, ExitStatus::exited(0));
    // Written out literally instead of being computed by expected_console, so this test also holds
    // if that helper and the program shared a mistake. 58 is 3A in hexadecimal, and decimal
    // numbers are right-aligned in 12 columns.
    EXPECT_EQ(outcome.standard_output, test_support::banner(Machine::PC98) +
                                           "FileSize=          58(0000003AH)\r\n"
                                           "Size X=           1,Y=           1\r\n"
                                           "Line            0\r");
    EXPECT_EQ(outcome.standard_error, "");
    ExpectedStream expected;
    // The row is given as raw bytes for the same reason. The colours are expected as red, green,
    // blue, whereas a 24-bit bitmap stores each pixel as blue, green, red.
    expected.setup()
        .raw(test_support::bytes_of("\x1c" "i1,1,,8/1,8/1,."), "row command")
        .raw({10, 20, 30}, "red, green, blue")
        .closing();
    ASSERT_TRUE(file_exists(printer_path(scratch)));
    const std::vector<uint8_t> printed = read_file(printer_path(scratch));
    EXPECT_TRUE(expected.matches(printed));
}

TEST(PrintingJob, HeightZeroSendsSetUpAndClosingOnly)
{
    const ScratchDirectory scratch;
    const Picture no_rows{SMALL_WIDTH, {}};
    std::vector<uint8_t> file = encode_bitmap(no_rows);
    // The header is read with the 4 bytes after it, so even a bitmap without rows holds 58 bytes;
    // bfSize still says 54.
    file.resize(58);
    test_support::write_file(scratch / "empty.bmp", file);

    const ChildOutcome outcome = run_child(printing(scratch, {scratch / "empty.bmp"}));

    EXPECT_EQ(outcome.status, ExitStatus::exited(0));
    EXPECT_EQ(outcome.standard_output, expected_console(file).output);
    // The size shown is the one stated in the header, 54 or 36 in hexadecimal, not the 58 bytes
    // the file has after the resize.
    EXPECT_NE(outcome.standard_output.find("FileSize=          54(00000036H)\r\n"), std::string::npos);
    EXPECT_EQ(outcome.standard_error, "");
    ExpectedStream expected;
    expected.setup().closing();
    ASSERT_TRUE(file_exists(printer_path(scratch)));
    const std::vector<uint8_t> printed = read_file(printer_path(scratch));
    EXPECT_TRUE(expected.matches(printed));
}

// The stated size is shown as a signed 32-bit number in decimal and unsigned in hexadecimal:
// 80000000H becomes -2147483648, whose 11 characters leave one space in the 12-column field. The
// job still ends with status 0 although the file is far smaller than stated.
TEST(PrintingJob, StatedFileSizeWithTopBitSetShowsNegativeDecimalAndFullHex)
{
    const ScratchDirectory scratch;
    const Picture picture = small_picture();
    BitmapHeader header;
    header.bfSize = 0x80000000u;
    const std::vector<uint8_t> file = encode_bitmap(picture, RowOrder::BOTTOM_UP, header);
    test_support::write_file(scratch / "picture.bmp", file);

    const ChildOutcome outcome = run_child(printing(scratch, {scratch / "picture.bmp"}));

    EXPECT_EQ(outcome.status, ExitStatus::exited(0));
    EXPECT_EQ(outcome.standard_output, expected_console(file).output);
    EXPECT_NE(outcome.standard_output.find("FileSize= -2147483648(80000000H)\r\n"), std::string::npos);
}

TEST(PrintingJob, FileCutInsidePixelDataPrintsTheRowsBeforeTheCut)
{
    const ScratchDirectory scratch;
    const Picture picture = small_picture();
    std::vector<uint8_t> file = encode_bitmap(picture);
    // Taken before the resize, so it keeps the 174 bytes that the header goes on stating.
    const auto stated_size = static_cast<uint32_t>(file.size());
    // Rows are numbered from 0, so with rows 0 and 1 complete the cut row is number 2, and the
    // same constant serves as the number of its progress line.
    const int32_t complete_rows = 2;
    // Ten bytes into the third stored row: three pixels and a third of one.
    file.resize(static_cast<size_t>(54 + complete_rows * test_support::stored_row_length(SMALL_WIDTH) + 10));
    test_support::write_file(scratch / "cut.bmp", file);

    const ChildOutcome outcome = run_child(printing(scratch, {scratch / "cut.bmp"}));

    EXPECT_EQ(outcome.status, ExitStatus::exited(2));
    // The row that was cut shows its progress line; bfSize still states the whole file.
    const ExpectedConsole expected = expected_console(file);
    EXPECT_EQ(outcome.standard_output, expected.output);
    EXPECT_TRUE(outcome.standard_output.ends_with(test_support::progress_line(complete_rows)));
    EXPECT_NE(outcome.standard_output.find(test_support::size_lines(stated_size, SMALL_WIDTH, SMALL_HEIGHT)),
              std::string::npos);
    // The leading CR LF moves the message off the progress line, which ends in CR alone.
    EXPECT_EQ(outcome.standard_error, "\r\nFile Read Error\r\n");
    ASSERT_TRUE(file_exists(printer_path(scratch)));
    const std::vector<uint8_t> printed = read_file(printer_path(scratch));
    // Even after the read error the closing bytes are expected, directly after the two complete
    // rows and with nothing of the partial third one.
    EXPECT_TRUE(
        ExpectedStream().setup().bottom_rows(picture, complete_rows, SCALE_UP_TO_160_WIDE).closing().matches(printed));
}

TEST(PrintingJob, WithoutPrinterVariableTheStreamGoesToVoltenaPrnInTheWorkingDirectory)
{
    const ScratchDirectory scratch;
    const Picture picture = small_picture();
    test_support::write_file(scratch / "picture.bmp", encode_bitmap(picture));

    // The cast gives both elements of the braced list one type; a bare nullptr beside "" would
    // leave the loop's element type undeducible.
    for (const char* variable : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(variable == nullptr ? "VOLTENA_PRINTER unset" : "VOLTENA_PRINTER empty");
        // Built anew on each pass, because printing() sets the printer variable and each pass must
        // then remove or empty it. The bitmap's relative name works because the child runs in the
        // scratch directory.
        ChildProcess child = printing(scratch, {"picture.bmp"});
        if (variable == nullptr)
            child.remove_variable(PRINTER_VARIABLE);
        else
            child.set_variable(PRINTER_VARIABLE, variable);
        // Clears the first pass's output, so the second cannot succeed on a stale file. On the
        // first pass there is nothing to remove, which is not an error.
        std::filesystem::remove(scratch / "voltena.prn");

        const ChildOutcome outcome = run_child(child);

        EXPECT_EQ(outcome.status, ExitStatus::exited(0));
        ASSERT_TRUE(file_exists(scratch / "voltena.prn"));
        const std::vector<uint8_t> printed = read_file(scratch / "voltena.prn");
        EXPECT_TRUE(stream_of_whole_picture(picture, SCALE_UP_TO_160_WIDE).matches(printed));
    }
}

struct UnwritablePrinter {
    const char* case_name;
    const char* path;  // relative paths are taken inside the scratch directory
    int reason;        // the errno the system gives for it
};

void PrintTo(const UnwritablePrinter& printer, std::ostream* stream)
{
    *stream << printer.case_name;
}

class UnwritablePrinterTest : public testing::TestWithParam<UnwritablePrinter> {};

TEST_P(UnwritablePrinterTest, EndsWithStatusTwoNamingThePathAndTheReason)
{
    const UnwritablePrinter& printer = GetParam();
    const ScratchDirectory scratch;
    const std::string path = printer.path[0] == '/' ? std::string(printer.path) : scratch / printer.path;
    // Only an absolute path can cause a skip, as a system may lack that device. A missing relative
    // path is the very condition under test and must go on.
    if (printer.path[0] == '/' && !file_exists(path))
        GTEST_SKIP() << path << " is not available here";
    test_support::write_file(scratch / "picture.bmp", encode_bitmap(small_picture()));

    ChildProcess child = printing(scratch, {scratch / "picture.bmp"});
    child.set_variable(PRINTER_VARIABLE, path);
    const ChildOutcome outcome = run_child(child);

    EXPECT_EQ(outcome.status, ExitStatus::exited(2));
    // Only the beginning is compared, which leaves open how much more the job shows before the
    // printer fails.
    EXPECT_TRUE(outcome.standard_output.starts_with(test_support::banner(Machine::PC98))) << outcome.standard_output;
    // One message line, naming the path and the system's reason.
    const std::string& message = outcome.standard_error;
    EXPECT_NE(message.find("[" + path + "]"), std::string::npos) << message;
    EXPECT_NE(message.find(strerror(printer.reason)), std::string::npos) << message;
    // The first CR LF must also be the last two characters, so the message is exactly one
    // terminated line: in a 40-character message it has to be found at 38. A message opening with
    // CR LF would be found at 0 and fail.
    EXPECT_EQ(message.find("\r\n"), message.size() - 2) << message;
}

// The two paths fail at different moments: the missing directory prevents the open, while
// /dev/full opens normally and refuses the bytes when they are written.
INSTANTIATE_TEST_SUITE_P(
    PrinterPaths, UnwritablePrinterTest,
    testing::Values(UnwritablePrinter{"InADirectoryThatDoesNotExist", "no-such-directory/printer.prn", ENOENT},
                    UnwritablePrinter{"OnADeviceWithNoSpaceLeft", "/dev/full", ENOSPC}),
    [](const testing::TestParamInfo<UnwritablePrinter>& tested) { return std::string(tested.param.case_name); });

}  // namespace
}  // namespace end_to_end
