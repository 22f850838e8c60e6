// What only the DOS build does: its arguments from the program segment prefix and the
// environment, its text-mode console, keys typed while a row is printing, the BIOS's record of
// the printer port, and the session's guards, each shown to catch a program that breaks them.
#include <gtest/gtest.h>

#include "tests/dos/dos_session.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/expected_job.h"
#include "tests/support/printer_stream.h"

namespace {

using namespace dos_harness;
using Bytes = std::vector<uint8_t>;
using test_support::as_dos_text;
using test_support::ExpectedJob;
using test_support::Machine;

constexpr char VOLTENAX_PATH[] = "C:\\VOLTENAX\\VOLTENA.COM";

class DosProgram : public testing::TestWithParam<CpuBackend> {
protected:
    void SetUp() override { cpu_ = GetParam().make(); }

    DosOutcome run(const DosJob& job)
    {
        DosOutcome outcome = run_dos_program(*cpu_, image_, job);
        EXPECT_EQ(outcome.failure, "");
        EXPECT_EQ(outcome.port_sequence_error, "");
        EXPECT_EQ(outcome.handshake_violations, 0u);
        return outcome;
    }

    std::unique_ptr<EmulatedCpu> cpu_;
    const Bytes image_ = voltena_com_image();
};

TEST_P(DosProgram, MachineModeFromTheLoadPath)
{
    struct Case {
        const char* program_path;
        uint8_t dos_major_version;
        Machine machine;
    };
    const Case cases[] = {
        {"C:\\VOLTENA.COM", 5, Machine::PC98},
        {VOLTENAX_PATH, 5, Machine::DOSV},
        {"A:\\VOLTENAX.COM", 3, Machine::DOSV},
        {"C:\\VOLTENAX\\PRINT.COM", 6, Machine::DOSV},
        {"c:\\voltenax\\voltena.com", 5, Machine::PC98},  // the marker is matched in upper case only
        {VOLTENAX_PATH, 2, Machine::PC98},                // before DOS 3.0 argument 0 is empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program_path) + " under DOS " + std::to_string(c.dos_major_version));
        const DosOutcome outcome = run({.program_path = c.program_path, .dos_major_version = c.dos_major_version});
        // The banner's line ends with the mode line's CR LF, which the text stream makes CR CR LF.
        EXPECT_EQ(outcome.standard_output,
                  as_dos_text(test_support::expected_console_without_argument(c.machine).output));
        EXPECT_TRUE(outcome.standard_output.ends_with("\r\r\n"));
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_TRUE(outcome.printer.empty());
    }
}

TEST_P(DosProgram, ArgumentsAreSplitAtBlanks)
{
    const Bytes bitmap = test_support::encode_bitmap(test_support::random_picture(3, 2, 7));
    for (const char* tail : {" A.BMP", "\tA.BMP", "   \t A.BMP \t ", " A.BMP B.BMP", " A.BMP\tB.BMP"}) {
        SCOPED_TRACE(std::string("tail '") + tail + "'");
        const DosOutcome outcome = run({.command_tail = tail, .files = {{"A.BMP", bitmap}, {"B.BMP", {}}}});
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(outcome.standard_error, "");
        EXPECT_TRUE(test_support::expected_job_stream(bitmap).matches(outcome.printer));
    }
    // Only blanks: no argument at all.
    EXPECT_EQ(run({.command_tail = " \t "}).exit_status, 1);
    // The longest tail DOS passes, one argument of 126 characters, reaches the open unchanged.
    const std::string long_name(126, 'N');
    const DosOutcome long_tail = run({.command_tail = " " + long_name.substr(1)});
    EXPECT_EQ(long_tail.standard_error,
              as_dos_text(test_support::expected_console_unopened(long_name.substr(1), Machine::PC98).error));
}

// DOS gives a .COM all the memory it has, up to 64 KiB: with too little for the program's data
// and stack it stops before touching either.
TEST_P(DosProgram, RefusesToRunInTooLittleMemory)
{
    const DosOutcome outcome = run({.command_tail = " P.BMP", .initial_sp = 0x2000});
    EXPECT_EQ(outcome.standard_error, "VOLTENA needs more free memory\r\n");
    EXPECT_EQ(outcome.standard_output, "");
    EXPECT_EQ(outcome.exit_status, 1);
}

// ESC typed while the fifth of seven rows is being sent: that row completes, the next pass shows
// its progress line and takes the key, the closing sequence follows.
TEST_P(DosProgram, EscapeWhileRowFiveIsSent)
{
    const Bytes bitmap = test_support::encode_bitmap(test_support::random_picture(40, 7, 5));
    // Mid-way through row 4's samples.
    const uint64_t typed_at = test_support::expected_job_stream(bitmap).start_of("row 4 green") + 20;
    for (const Machine machine : {Machine::PC98, Machine::DOSV}) {
        const char* const path = machine == Machine::DOSV ? VOLTENAX_PATH : "C:\\VOLTENA.COM";
        SCOPED_TRACE(path);
        const DosOutcome outcome = run(
            {.program_path = path, .command_tail = " P.BMP", .files = {{"P.BMP", bitmap}}, .keys = {{typed_at, 27}}});

        const ExpectedJob expected = test_support::expected_job(bitmap, {machine, 5});
        EXPECT_EQ(outcome.exit_status, expected.console.status);
        EXPECT_EQ(outcome.standard_output, as_dos_text(expected.console.output));
        EXPECT_EQ(outcome.standard_error, as_dos_text(expected.console.error));
        EXPECT_TRUE(expected.stream.matches(outcome.printer));
        EXPECT_TRUE(outcome.standard_output.ends_with(test_support::progress_line(5)));
    }
}

TEST_P(DosProgram, ParallelPortFromTheBiosDataArea)
{
    const Bytes bitmap = test_support::encode_bitmap(test_support::random_picture(2, 2, 3));
    // The BIOS's record is used as it stands; with none, the port at 0x3BC. The session's
    // handshake check follows the port the BIOS names, so a job on the wrong port fails it.
    for (uint16_t recorded : {uint16_t{0x378}, uint16_t{0}}) {
        SCOPED_TRACE(recorded);
        const DosOutcome outcome = run({.program_path = VOLTENAX_PATH, .command_tail = " P.BMP",
                                        .files = {{"P.BMP", bitmap}}, .bios_parallel_port = recorded});
        EXPECT_EQ(outcome.exit_status, 0);
        // Only the virtual printer at 0x378 takes bytes.
        EXPECT_EQ(outcome.printer.empty(), recorded != 0x378);
    }
}

// Small programs that each break one rule, to show that the session's guards catch it.
TEST_P(DosProgram, GuardsCatchAMisbehavingProgram)
{
    struct Case {
        const char* breach;
        Bytes program;
        const char* failure_begins;
    };
    const Case cases[] = {
        // mov byte [0x80], 0x55 ; mov ax, 0x4C00 ; int 21h
        {"writes into its program segment prefix", {0xC6, 0x06, 0x80, 0x00, 0x55, 0xB8, 0x00, 0x4C, 0xCD, 0x21},
         "a write into the program segment prefix"},
        // xor ax, ax ; mov es, ax ; mov byte [es:0x84], 0 ; mov ax, 0x4C00 ; int 21h
        {"writes into the interrupt table",
         {0x31, 0xC0, 0x8E, 0xC0, 0x26, 0xC6, 0x06, 0x84, 0x00, 0x00, 0xB8, 0x00, 0x4C, 0xCD, 0x21},
         "a write into the interrupt table"},
        // jmp $
        {"never exits", {0xEB, 0xFE}, "the program did not exit"},
        // mov ah, 0x09 ; int 21h
        {"calls a DOS function it must not", {0xB4, 0x09, 0xCD, 0x21}, "INT 21h function 09h"},
        // int 10h
        {"calls the video BIOS", {0xCD, 0x10}, "processor exception 16 or INT 10h"},
        // xor ax, ax ; div al
        {"divides by zero", {0x31, 0xC0, 0xF6, 0xF0}, "processor exception 0"},
        // mov ah, 0x07 ; int 21h
        {"reads a key nobody typed", {0xB4, 0x07, 0xCD, 0x21}, "a key read with no key waiting"},
        // mov ah, 0x3F ; mov bx, 5 ; mov cx, 16 ; mov dx, 0x50 ; int 21h: a read into the PSP
        {"reads a file into its prefix",
         {0xB4, 0x3F, 0xBB, 0x05, 0x00, 0xB9, 0x10, 0x00, 0xBA, 0x50, 0x00, 0xCD, 0x21},
         "a DOS buffer at 10050"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.breach);
        // A processor left by a fault is not trusted with the next program.
        cpu_ = GetParam().make();
        const DosOutcome outcome = run_dos_program(*cpu_, c.program, {.instruction_limit = 1'000'000});
        EXPECT_EQ(outcome.failure.substr(0, std::string(c.failure_begins).size()), c.failure_begins)
            << outcome.failure;
    }
}

INSTANTIATE_TEST_SUITE_P(, DosProgram, testing::ValuesIn(CPU_BACKENDS),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
