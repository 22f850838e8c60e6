// Every malformed bitmap of the corpus, run through the built program end to end on both
// machines: its exit status, its standard error exactly, its console output and every byte the
// printer received.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/corpus/bitmap_corpus.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/expected_job.h"
#include "tests/support/scratch_directory.h"

namespace bitmap_corpus {
// Failures name the case, not its bytes.
void PrintTo(const CorpusCase& bitmap, std::ostream* stream)
{
    *stream << bitmap.name;
}
}  // namespace bitmap_corpus

namespace {

using bitmap_corpus::Console;
using bitmap_corpus::CorpusCase;
using bitmap_corpus::Expectation;
using test_support::ChildOutcome;
using test_support::ExpectedJob;
using test_support::Machine;

// Ties the name the program is given to the machine the model works for. The same executable runs
// for both, so a wrong pairing would hold one machine's output to the other's expectations.
struct MachineName {
    const char* program_name;
    Machine machine;
};
constexpr MachineName MACHINES[] = {{"voltena", Machine::PC98}, {"VOLTENAX", Machine::DOSV}};

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int count_of(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The table says what each case must end with, written by hand; the model works it out from the
// bytes. They must agree before the program is held to the model.
testing::AssertionResult model_agrees_with_table(const ExpectedJob& model, const Expectation& table, Machine machine)
{
    const test_support::ExpectedConsole& console = model.console;
    if (console.status != table.status || console.error != table.error)
        return testing::AssertionFailure() << "the model gives status " << console.status << " and error "
                                           << testing::PrintToString(console.error);
    // A negative count asks for no bytes at all; otherwise only the number of rows is compared, so
    // a job of 0 rows passes whatever else it sends.
    if (table.printed_rows < 0 ? !model.stream.bytes().empty() : model.rows_sent != table.printed_rows)
        return testing::AssertionFailure() << "the model sends " << model.stream.bytes().size() << " bytes in "
                                           << model.rows_sent << " rows";
    // The stage is worked out from the output: exactly the banner, or more than the banner with
    // status 1, or anything else, which counts as printing.
    const bool banner_only = console.output == test_support::banner(machine);
    const bool dimensions_only = !banner_only && console.status == 1;
    const Console reached = banner_only ? Console::BANNER_ONLY : dimensions_only ? Console::DIMENSIONS : Console::ROWS;
    // A row whose read failed has had its progress line too.
    const int progress_lines = table.console == Console::ROWS ? table.printed_rows + (table.status == 2 ? 1 : 0) : 0;
    // A file cut after 1 row must show 2 progress lines, one for the row printed and one for the
    // row that failed. The whole output is searched, so the banner and the dimensions lines must
    // not contain "Line ".
    if (reached != table.console || count_of(console.output, "Line ") != progress_lines)
        return testing::AssertionFailure() << "the model's console output: " << testing::PrintToString(console.output);
    return testing::AssertionSuccess();
}

class MalformedBitmap : public testing::TestWithParam<CorpusCase> {};

TEST_P(MalformedBitmap, EndsWithItsStatusMessageAndPrinterStream)
{
    const CorpusCase& bitmap = GetParam();
    const test_support::ScratchDirectory directory;
    const std::string bitmap_path = directory / (bitmap.name + ".bmp");
    test_support::write_file(bitmap_path, bitmap.bytes);

    for (const MachineName& machine : MACHINES) {
        // The case's name does not say which machine failed; the trace adds it.
        SCOPED_TRACE(machine.program_name);
        const ExpectedJob expected = test_support::expected_job(bitmap.bytes, {machine.machine});
        // An ASSERT leaves the test at once, so when table and model disagree the program is not
        // run against a doubtful expectation.
        ASSERT_TRUE(model_agrees_with_table(expected, bitmap.expected, machine.machine));

        // Each machine has its own file, so output left by the first run cannot be taken for the
        // second's, above all where no file may exist.
        const std::string printer_path = directory / (std::string(machine.program_name) + ".prn");
        const ChildOutcome outcome = test_support::run_child({.executable = VOLTENA_PROGRAM,
                                                              .arguments = {machine.program_name, bitmap_path},
                                                              .environment = {{"VOLTENA_PRINTER", printer_path}}});

        // The status value is compared as an exit code only once the child is known to have exited
        // by itself.
        ASSERT_TRUE(outcome.status.exited()) << outcome.status << "\n" << outcome.standard_error;
        EXPECT_EQ(outcome.status.value, expected.console.status);
        EXPECT_EQ(outcome.standard_error, expected.console.error);
        EXPECT_EQ(outcome.standard_output, expected.console.output);
        // With nothing to send, the printer file must not even be created; an empty one fails too.
        if (expected.stream.bytes().empty()) {
            EXPECT_FALSE(test_support::file_exists(printer_path)) << "a refused bitmap reached the printer";
        } else {
            const std::vector<uint8_t> printed = test_support::read_file(printer_path);
            EXPECT_TRUE(expected.stream.matches(printed));
        }
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, and no duplicates, so
// two corpus names must differ in more than a hyphen against an underscore. "width-minus-1"
// becomes "width_minus_1".
std::string case_name(const testing::TestParamInfo<CorpusCase>& info)
{
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// GoogleTest calls the generator when it registers the tests from main, after static
// initialization, so the corpus's message strings are ready by then.
INSTANTIATE_TEST_SUITE_P(Corpus, MalformedBitmap, testing::ValuesIn(bitmap_corpus::malformed_bitmaps()), case_name);

}  // namespace
