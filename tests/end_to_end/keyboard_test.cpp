// Keys reach the built program on its standard input: from a pipe or nothing at all, and from a
// terminal, which the job switches to unechoed single keys and puts back on every way out and
// while a shell holds it stopped.

#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "printer/host/stream_parser.h"
#include "tests/end_to_end/job_run.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/expected_job.h"

namespace end_to_end {
namespace {

using test_support::ExpectedJob;
using test_support::Picture;

// The file is larger than one read of the program's input buffer, so a key taken from the
// bitmap file instead of the keyboard would show in the stream.
constexpr int32_t WIDTH = 64;
constexpr int32_t HEIGHT = 24;

struct KeyInput {
    const char* case_name;
    StandardInput input;
    int32_t rows_printed;  // before ESC ended the job, or all of them
};

void PrintTo(const KeyInput& keys, std::ostream* stream)
{
    *stream << keys.case_name;
}

class KeysFromStandardInputTest : public testing::TestWithParam<KeyInput> {};

TEST_P(KeysFromStandardInputTest, EscapeEndsTheJobAtTheStartOfARow)
{
    const KeyInput& keys = GetParam();
    const ScratchDirectory scratch;
    const Picture picture = test_support::random_picture(WIDTH, HEIGHT, 2424);
    const std::vector<uint8_t> file = test_support::encode_bitmap(picture);
    test_support::write_file(scratch / "picture.bmp", file);

    ChildProcess child = printing(scratch, {scratch / "picture.bmp"});
    child.input = keys.input;
    const ChildOutcome outcome = run_child(child);

    // The row at which ESC is taken still shows its progress line.
    const ExpectedJob expected = test_support::expected_job(
        file, {.escape_at_row = keys.rows_printed < HEIGHT ? std::optional(keys.rows_printed) : std::nullopt});
    EXPECT_EQ(outcome.status, ExitStatus::exited(expected.console.status));
    EXPECT_EQ(outcome.standard_output, expected.console.output);
    EXPECT_EQ(outcome.standard_error, expected.console.error);
    ASSERT_TRUE(file_exists(printer_path(scratch)));
    const std::vector<uint8_t> printed = read_file(printer_path(scratch));
    EXPECT_TRUE(expected.stream.matches(printed));
}

INSTANTIATE_TEST_SUITE_P(
    StandardInputs, KeysFromStandardInputTest,
    testing::Values(
        KeyInput{"EscapeWaitingAtTheStart", StandardInput::piped("\x1b"), 0},
        // One key a row: two other keys use up rows 0 and 1, ESC is taken at row 2.
        KeyInput{"OtherKeysAreTakenOneARowAndIgnored", StandardInput::piped("ab\x1b"), 2},
        KeyInput{"TwoCodeKeyWhoseSecondCodeIsEscape", StandardInput::piped(std::string("\0\x1b", 2)), 1},
        KeyInput{"InputAtItsEndGivesNoKey", StandardInput::piped(""), HEIGHT},
        KeyInput{"OpenInputWithNothingTypedGivesNoKey", StandardInput::held_open(), HEIGHT},
        KeyInput{"ClosedInputGivesNoKey", StandardInput::closed(), HEIGHT}),
    [](const testing::TestParamInfo<KeyInput>& tested) { return std::string(tested.param.case_name); });

// A job far longer than the printer FIFO's buffer and the program's own output buffer together:
// with the FIFO not drained, the program blocks on the printer long before its last row, so it
// is still in its row loop whenever the test types.
constexpr int32_t LONG_JOB_WIDTH = 400;
constexpr int32_t LONG_JOB_HEIGHT = 600;
constexpr tcflag_t LINE_MODE_FLAGS = ECHO | ICANON;

// How many whole rows of the long job a stream holds, as the preview's parser reads it.
int32_t long_job_rows(const std::vector<uint8_t>& printed)
{
    return static_cast<int32_t>(printer_stream::parse_stream(printed).rows.size());
}

class KeysFromTerminalTest : public testing::Test {
protected:
    void SetUp() override
    {
        bitmap_ = test_support::encode_bitmap(test_support::random_picture(LONG_JOB_WIDTH, LONG_JOB_HEIGHT, 600));
        test_support::write_file(scratch_ / "long.bmp", bitmap_);
        job_ = printing(scratch_, {scratch_ / "long.bmp"});
        job_.input = StandardInput::terminal();
        fifo_ = std::make_unique<PrinterFifo>(scratch_ / "printer.fifo");
        job_.set_variable(PRINTER_VARIABLE, fifo_->path());
    }

    ScratchDirectory scratch_;
    std::vector<uint8_t> bitmap_;
    ChildProcess job_;
    std::unique_ptr<PrinterFifo> fifo_;
};

TEST_F(KeysFromTerminalTest, EscapeEndsTheJobAndTheTerminalIsPutBack)
{
    TerminalRun terminal(job_);
    ASSERT_EQ(terminal.attributes().c_lflag & LINE_MODE_FLAGS, LINE_MODE_FLAGS) << "the test's terminal";
    ASSERT_TRUE(terminal.wait_until_cleared(LINE_MODE_FLAGS))
        << "the job never switched the terminal; it wrote: " << testing::PrintToString(terminal.output());

    terminal.type("\x1b");
    const ExitStatus status = terminal.wait_for_exit(fifo_->descriptor(), [this] { fifo_->drain(); });

    EXPECT_EQ(status, ExitStatus::exited(0));
    EXPECT_EQ(terminal.attributes().c_lflag & LINE_MODE_FLAGS, LINE_MODE_FLAGS);
    // The job ended at some row k before the last: rows 0 to k - 1 were sent, and k's progress
    // line was the last one written.
    const std::vector<uint8_t>& printed = fifo_->received();
    const int32_t rows = long_job_rows(printed);
    ASSERT_LT(rows, LONG_JOB_HEIGHT) << "ESC was never taken";
    EXPECT_TRUE(test_support::expected_job_stream(bitmap_, {.escape_at_row = rows}).matches(printed));
    const std::string last_progress_line = test_support::progress_line(rows);
    const std::string& shown = terminal.output();
    EXPECT_TRUE(shown.ends_with(last_progress_line))
        << "expected the last output " << testing::PrintToString(last_progress_line) << ", the terminal shows "
        << testing::PrintToString(shown.substr(shown.size() < 60 ? 0 : shown.size() - 60));
}

TEST_F(KeysFromTerminalTest, CtrlCEndsTheJobBySigintAndTheTerminalIsPutBack)
{
    TerminalRun terminal(job_);
    ASSERT_EQ(terminal.attributes().c_lflag & LINE_MODE_FLAGS, LINE_MODE_FLAGS) << "the test's terminal";
    ASSERT_TRUE(terminal.wait_until_cleared(LINE_MODE_FLAGS))
        << "the job never switched the terminal; it wrote: " << testing::PrintToString(terminal.output());

    terminal.type("\x03");
    // The FIFO is not drained: the job could not end any other way.
    const ExitStatus status = terminal.wait_for_exit();

    EXPECT_EQ(status, ExitStatus::killed_by(SIGINT));
    EXPECT_EQ(terminal.attributes().c_lflag & LINE_MODE_FLAGS, LINE_MODE_FLAGS);
}

// Job control: the long job as a job of a real interactive shell on the terminal. Stopped with
// Ctrl-Z it leaves the terminal to the shell as it found it, and after fg it reads single keys
// again.

// Each wait below: a shell that answers at all answers in well under a second.
constexpr std::chrono::seconds SHELL_WAIT_LIMIT{20};

struct Shell {
    const char* name;
    std::vector<std::string> arguments;  // interactive, no start-up files, lines read cooked
};

void PrintTo(const Shell& shell, std::ostream* stream)
{
    *stream << shell.name;
}

// The long job typed at an interactive shell on the terminal, which starts it as a job of its own.
class JobControlTest : public KeysFromTerminalTest, public testing::WithParamInterface<Shell> {
protected:
    bool line_mode(const TerminalRun& terminal) const
    {
        return (terminal.attributes().c_lflag & LINE_MODE_FLAGS) == LINE_MODE_FLAGS;
    }

    bool printer_closed() const
    {
        const std::vector<uint8_t>& printed = fifo_->received();
        const std::vector<uint8_t> closing = test_support::ExpectedStream().closing().bytes();
        return printed.size() >= closing.size() &&
               std::equal(closing.begin(), closing.end(), printed.end() - static_cast<std::ptrdiff_t>(closing.size()));
    }
};

TEST_P(JobControlTest, StoppedTheTerminalEchoesAndAfterFgEscapeEndsTheJob)
{
    const Shell& shell = GetParam();
    ChildProcess child{.arguments = shell.arguments,
                       .working_directory = scratch_.path(),
                       .input = StandardInput::terminal(),
                       .time_limit = SHELL_WAIT_LIMIT};
    child.set_variable("PS1", "shell$ ");
    child.set_variable("HISTFILE", scratch_ / "history");
    TerminalRun terminal(child);
    const auto shown = [&] { return testing::PrintToString(terminal.output()); };
    const auto shows_after = [&](size_t mark, const std::string& text) {
        return [&terminal, mark, text] { return terminal.output().find(text, mark) != std::string::npos; };
    };
    ASSERT_TRUE(terminal.wait_until(shows_after(0, "shell$ "))) << "no prompt; the terminal shows " << shown();

    terminal.type("VOLTENA_PRINTER='" + fifo_->path() + "' '" VOLTENA_PROGRAM "' long.bmp\n");
    ASSERT_TRUE(terminal.wait_until_cleared(LINE_MODE_FLAGS)) << "the job never took the terminal: " << shown();

    // Ctrl-Z: the job stops, the shell prompts, and what is typed shows as it is typed.
    size_t mark = terminal.output().size();
    terminal.type("\x1a");
    EXPECT_TRUE(terminal.wait_until([&] { return line_mode(terminal) && shows_after(mark, "shell$ ")(); }))
        << "stopped, the job left the terminal unechoed: " << shown();
    mark = terminal.output().size();
    // The command's output differs from its text, so each can be told from the other.
    terminal.type("echo typed while stopped $((6 * 7))\n");
    ASSERT_TRUE(terminal.wait_until(shows_after(mark, "typed while stopped 42"))) << shown();
    EXPECT_NE(terminal.output().find("echo typed while stopped $((6 * 7))", mark), std::string::npos)
        << "the command typed while the job was stopped was not echoed: " << shown();

    // fg: the job takes the terminal again, so ESC is a key at once, not the start of a line.
    terminal.type("fg\n");
    ASSERT_TRUE(terminal.wait_until_cleared(LINE_MODE_FLAGS))
        << "continued, the job did not take the terminal again: " << shown();
    terminal.type("\x1b");
    ASSERT_TRUE(terminal.wait_until([&] { return printer_closed() && line_mode(terminal); }, fifo_->descriptor(),
                                    [this] { fifo_->drain(); }))
        << "the job did not end: " << shown();

    mark = terminal.output().size();
    terminal.type("echo \"job status $?\"\n");
    const std::regex status_line("job status ([0-9]+)");
    std::string status;
    ASSERT_TRUE(terminal.wait_until([&] {
        const std::string typed_since = terminal.output().substr(mark);
        std::smatch found;
        if (!std::regex_search(typed_since, found, status_line))
            return false;
        status = found[1].str();
        return true;
    })) << shown();
    EXPECT_EQ(status, "0");

    const std::vector<uint8_t>& printed = fifo_->received();
    const int32_t rows = long_job_rows(printed);
    EXPECT_LT(rows, LONG_JOB_HEIGHT) << "ESC was never taken";
    EXPECT_TRUE(test_support::expected_job_stream(bitmap_, {.escape_at_row = rows}).matches(printed));

    terminal.type("exit\n");
    EXPECT_EQ(terminal.wait_for_exit(), ExitStatus::exited(0)) << shown();
}

// bash puts its own terminal modes back while a job is stopped; dash does not, so under dash the
// job's own putting back is all that makes the prompt echo.
INSTANTIATE_TEST_SUITE_P(
    Shells, JobControlTest,
    testing::Values(Shell{"bash", {"bash", "--norc", "--noprofile", "--noediting", "-i"}},
                    Shell{"dash", {"dash", "-i"}}),
    [](const testing::TestParamInfo<Shell>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace end_to_end
