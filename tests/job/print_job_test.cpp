/*
 * Runs whole print jobs against the scripted platform and compares the printer bytes, console
 * text, error text and status with what a separate model predicts. A case puts a bitmap into
 * g_scripted.file, adds keys if it needs them, runs the job and then reads the results back from
 * the same global. Since that state is shared, it must be reset before another job runs, which the
 * table-driven cases do inside their loops. Most cases enter through run_job with a program name
 * that selects the machine; the last one calls print_job directly with its own context.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job/print_job.h"
#include "job/run_job.h"
#include "platform/interfaces/console.h"
#include "port/printer_port.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/expected_job.h"
#include "tests/support/printer_stream.h"
#include "tests/support/scripted_platform.h"

namespace {

using namespace test_support;

constexpr uint8_t ESC = 27;

class PrintJob : public testing::Test {
protected:
    void SetUp() override { reset_scripted_platform(); }

    // Runs the job on the scripted file and adds a check that the virtual machine saw no breach of
    // the printer handshake. Cases that call run_job themselves do without both that check and
    // finish_scripted_job.
    int run(const char* program = "voltena")
    {
        const char* const argv[] = {program, "picture.bmp", nullptr};
        const int status = run_job(2, argv);
        finish_scripted_job();
        EXPECT_EQ(g_virtual_machine.handshake_violations(), 0u);
        return status;
    }

    // The status the job returned, its console and its printer stream are the ones the model
    // gives for its file.
    static void expect_as_modelled(int status, const JobRun& job_run = {})
    {
        // The model works from g_scripted.file as it stands now, so a test must not alter the file
        // between running the job and calling this.
        const ExpectedJob expected = expected_job(g_scripted.file, job_run);
        EXPECT_EQ(status, expected.console.status);
        EXPECT_EQ(g_scripted.output, expected.console.output);
        EXPECT_EQ(g_scripted.error, expected.console.error);
        EXPECT_TRUE(expected.stream.matches(g_scripted.printed));
    }

    // A key that arrives once the printer has taken the first byte of the piece with this label.
    static void key_during(const std::string& piece, uint8_t code)
    {
        // The threshold is a count of printer bytes taken from the modelled stream, so
        // g_scripted.file must be set before this is called. A piece that starts at offset 100
        // gives 101, which is the moment its first byte has gone out.
        g_scripted.keys.push_back({expected_job_stream(g_scripted.file).start_of(piece) + 1, code});
    }
};

TEST_F(PrintJob, PrintsEveryRowBottomRowFirstInBothMachineModes)
{
    const Picture picture = random_picture(5, 4, 1);
    for (const char* program : {"voltena", "/usr/local/bin/VOLTENAX"}) {
        // The fixture has prepared only the first pass. Without a reset here the second job would
        // add its bytes and text to those of the first.
        SetUp();
        g_scripted.file = encode_bitmap(picture);
        EXPECT_EQ(run(program), JOB_COMPLETED);
        // The 8 is the scale expected in the row commands of a picture this narrow.
        EXPECT_TRUE(ExpectedStream().setup().picture_rows(picture, 8).closing().matches(g_scripted.printed))
            << program;
        // The marker is searched for in the whole path and in capitals only, so
        // /usr/local/bin/VOLTENAX means DOS/V and plain voltena means PC-98.
        const bool dosv = std::string(program).find("VOLTENAX") != std::string::npos;
        const ExpectedConsole expected = expected_console(g_scripted.file, {dosv ? Machine::DOSV : Machine::PC98});
        EXPECT_EQ(g_scripted.output, expected.output);
        EXPECT_EQ(g_scripted.error, "");
        // The DOS/V machine paces each byte with two BIOS waits; the PC-98 never calls the BIOS.
        EXPECT_EQ(g_virtual_machine.bios_wait_total_us(), dosv ? 600 * g_scripted.printed.size() : 0u);
    }
}

TEST_F(PrintJob, MarkerAnywhereInTheProgramPathSelectsDosv)
{
    // The marker counts in a directory name and inside a longer word, but not in small letters.
    // VOLTENA without the final X is not enough, and an empty name falls back to PC-98.
    const struct {
        const char* program;
        Machine machine;
    } cases[] = {
        {"A:\\VOLTENAX\\PRINT.COM", Machine::DOSV},
        {"/opt/VOLTENAXTOOLS/voltena", Machine::DOSV},
        {"/usr/bin/voltenax", Machine::PC98},
        {"VOLTENA", Machine::PC98},
        {"", Machine::PC98},
    };
    for (const auto& c : cases) {
        SetUp();
        // With no bitmap named the job is refused early, and the console text alone has to match
        // the one modelled for the machine.
        const char* const argv[] = {c.program, nullptr};
        EXPECT_EQ(run_job(1, argv), JOB_REFUSED);
        EXPECT_EQ(g_scripted.output, expected_console_without_argument(c.machine).output) << c.program;
    }
}

TEST_F(PrintJob, WithNoProgramNameAtAllRunsAsPc98)
{
    // C allows argc to be 0, in which case argv[0] is the terminating null pointer. The job must
    // settle on a machine without reading it as a string.
    const char* const argv[] = {nullptr};
    EXPECT_EQ(run_job(0, argv), JOB_REFUSED);
    EXPECT_EQ(g_scripted.output, expected_console_without_argument(Machine::PC98).output);
    EXPECT_TRUE(g_scripted.printed.empty());
}

TEST_F(PrintJob, EscWhileRowFiveIsSentEndsTheJobBeforeRowSix)
{
    g_scripted.file = encode_bitmap(random_picture(3, 7, 2));
    // Rows count from 0, so a picture of height 7 ends with row 6. A key that arrives while row 5
    // is going out is seen when the job looks before row 6: row 5 is finished, row 6 is left out,
    // and the status is still JOB_COMPLETED.
    key_during("row 5 command", ESC);
    const int status = run();
    EXPECT_EQ(status, JOB_COMPLETED);
    expect_as_modelled(status, {.escape_at_row = 6});
}

TEST_F(PrintJob, KeysAreTakenOneCodePerRow)
{
    const Picture picture = random_picture(3, 7, 3);
    // The codes of a case all arrive during row 1 and are then taken one before each following
    // row. With {'a', ESC}, row 2 takes the 'a' and row 3 takes the ESC, so the job stops at row
    // 3. A 0 gets no special treatment as the first half of a two-code key: the 27 after it counts
    // as ESC.
    const struct {
        const char* name;
        std::vector<uint8_t> codes;
        std::optional<int32_t> escape_at_row;
    } cases[] = {
        {"two-code key whose second code is 27", {0, ESC}, 3},
        {"other keys are ignored", {'a', 0, 'q'}, std::nullopt},
        {"ESC after other keys", {'a', ESC}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        g_scripted.file = encode_bitmap(picture);
        // These keys share one threshold, so only their place in the queue keeps them in order.
        for (const uint8_t code : c.codes)
            key_during("row 1 command", code);
        const int status = run();
        EXPECT_EQ(status, JOB_COMPLETED);
        expect_as_modelled(status, {.escape_at_row = c.escape_at_row});
    }
}

TEST_F(PrintJob, EscDuringTheLastRowIsNeverTaken)
{
    // Three rows are numbered 0 to 2, so row 2 is the last one. The job looks for a key before a
    // row and not after the last, which is why the full picture is printed and the key is still in
    // the queue.
    const Picture picture = random_picture(4, 3, 4);
    g_scripted.file = encode_bitmap(picture);
    key_during("row 2 command", ESC);
    EXPECT_EQ(run(), JOB_COMPLETED);
    EXPECT_TRUE(ExpectedStream().setup().picture_rows(picture, 8).closing().matches(g_scripted.printed));
    EXPECT_EQ(g_scripted.keys.size(), 1u);
}

TEST_F(PrintJob, FileCutInsideThePixelsPrintsTheCompleteRowsAndReportsIncomplete)
{
    const Picture picture = random_picture(5, 4, 5);
    std::vector<uint8_t> file = encode_bitmap(picture);
    // A row of 5 pixels has 15 sample bytes and is stored in 16. The file is cut at 54 + 32 + 7 =
    // 93 bytes, leaving two whole rows and 7 bytes of the third.
    file.resize(54 + 2 * static_cast<size_t>(stored_row_length(5)) + 7);  // inside the third row
    g_scripted.file = file;
    const int status = run();
    EXPECT_EQ(status, JOB_INCOMPLETE);
    // The file stores the bottom row first, so the two rows that survive are the bottom two. The
    // closing sequence must follow even though the job fails.
    EXPECT_TRUE(ExpectedStream().setup().bottom_rows(picture, 2, 8).closing().matches(g_scripted.printed));
    // Once the set-up has been sent, the read error starts with a line break of its own; the same
    // error during the header checks does not.
    EXPECT_EQ(g_scripted.error, "\r\nFile Read Error\r\n");
    // The progress line of the cut row is already on the console.
    EXPECT_TRUE(g_scripted.output.ends_with(progress_line(2)));
    expect_as_modelled(status);
}

TEST_F(PrintJob, PixelsPastTheEndOfTheFileGiveTheReadErrorWithNoRow)
{
    BitmapHeader header;
    // The headers survive the cut to 100 bytes and pass the checks, but the pixel offset of 5000
    // lies beyond the end. The failure therefore comes after printing has begun, giving
    // JOB_INCOMPLETE and a stream of set-up and closing instead of a refusal.
    header.bfOffBits = 5000;
    g_scripted.file = encode_bitmap(random_picture(2, 2, 6), RowOrder::BOTTOM_UP, header);
    g_scripted.file.resize(100);
    const int status = run();
    EXPECT_EQ(status, JOB_INCOMPLETE);
    EXPECT_TRUE(ExpectedStream().setup().closing().matches(g_scripted.printed));
    EXPECT_EQ(g_scripted.error, "\r\nFile Read Error\r\n");
    expect_as_modelled(status);
}

TEST_F(PrintJob, TopDownPictureGivesTheSameStreamAsBottomUp)
{
    // The widths cover each possible row padding: rows of 3, 6, 9, 12 and 21 bytes need 1, 2, 3, 0
    // and 3 bytes to reach a multiple of four. Wrong padding would shift the later rows, which
    // matters most when they are read from last to first.
    for (const int32_t width : {1, 2, 3, 4, 7}) {
        const Picture picture = random_picture(width, 5, static_cast<uint32_t>(10 + width));
        SetUp();
        g_scripted.file = encode_bitmap(picture, RowOrder::BOTTOM_UP);
        ASSERT_EQ(run(), JOB_COMPLETED);
        // Copied because the reset for the second half discards the printed bytes.
        const std::vector<uint8_t> bottom_up = g_scripted.printed;
        EXPECT_TRUE(ExpectedStream().setup().picture_rows(picture, 8).closing().matches(bottom_up)) << width;

        SetUp();
        g_scripted.file = encode_bitmap(picture, RowOrder::TOP_DOWN);
        const int status = run();
        ASSERT_EQ(status, JOB_COMPLETED);
        EXPECT_TRUE(ExpectedStream().setup().picture_rows(picture, 8).closing().matches(g_scripted.printed))
            << "top-down, width " << width;
        // The console shows the height with the sign it has in the file, while the progress lines
        // count upwards to 4 as for a bottom-up picture.
        EXPECT_NE(g_scripted.output.find("Y=          -5\r\n"), std::string::npos);
        EXPECT_NE(g_scripted.output.find("Line            4\r"), std::string::npos);
        expect_as_modelled(status);
    }
}

TEST_F(PrintJob, TopDownPictureCutShortPrintsNothingSinceItsBottomRowIsMissing)
{
    // A row of 3 pixels takes 9 sample bytes and 3 of padding, so removing 4 bytes costs one
    // sample. In a top-down file that last row is the bottom of the picture and is wanted first,
    // so nothing is printed although three whole rows are present.
    const Picture picture = random_picture(3, 4, 7);
    g_scripted.file = encode_bitmap(picture, RowOrder::TOP_DOWN);
    g_scripted.file.pop_back();
    g_scripted.file.pop_back();
    g_scripted.file.pop_back();
    g_scripted.file.pop_back();  // the last stored row loses a sample byte, not only padding
    const int status = run();
    EXPECT_EQ(status, JOB_INCOMPLETE);
    EXPECT_TRUE(ExpectedStream().setup().closing().matches(g_scripted.printed));
    EXPECT_EQ(g_scripted.error, "\r\nFile Read Error\r\n");
    expect_as_modelled(status);
}

TEST_F(PrintJob, HeightZeroSendsSetupAndClosingOnly)
{
    // Only the width is set, so the case relies on the builder's default height being zero. A
    // height of zero is a valid empty picture, whereas a width of zero is refused.
    BitmapHeader header;
    header.biWidth = 3;
    g_scripted.file = encode_header(header);
    g_scripted.file.resize(58);  // the info block is read with the 4 bytes after it
    const int status = run();
    EXPECT_EQ(status, JOB_COMPLETED);
    EXPECT_TRUE(ExpectedStream().setup().closing().matches(g_scripted.printed));
    expect_as_modelled(status);
}

TEST_F(PrintJob, FileSizeLineShowsTheStoredValueSignedAndInHexadecimal)
{
    // The stored size is shown but not checked against the file, which has 58 bytes in all three
    // cases: 54 of headers and one 3-byte pixel padded to 4. 58 is 3A in hexadecimal, and 80000000
    // read as a signed 32-bit number is -2147483648.
    const struct {
        uint32_t bfSize;
        const char* line;
    } cases[] = {
        {58, "FileSize=          58(0000003AH)\r\n"},
        {0x80000000u, "FileSize= -2147483648(80000000H)\r\n"},
        {0xFFFFFFFFu, "FileSize=          -1(FFFFFFFFH)\r\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        BitmapHeader header;
        header.bfSize = c.bfSize;
        g_scripted.file = encode_bitmap(random_picture(1, 1, 8), RowOrder::BOTTOM_UP, header);
        ASSERT_EQ(g_scripted.file.size(), 58u);
        const int status = run();
        EXPECT_EQ(status, JOB_COMPLETED);
        EXPECT_NE(g_scripted.output.find(c.line), std::string::npos) << g_scripted.output;
        expect_as_modelled(status);
    }
}

TEST_F(PrintJob, RefusalsSendNothingAndCloseTheFile)
{
    // Starts from a header of a 2 by 2 picture, makes one change and adds the 16 bytes that two
    // rows of 8 would fill. The file is then long enough, so the refusal can only come from the
    // changed field.
    const auto with = [](auto change) {
        BitmapHeader header;
        header.biWidth = 2;
        header.biHeight = 2;
        change(header);
        std::vector<uint8_t> file = encode_header(header);
        file.resize(54 + 16, 0);
        return file;
    };
    // The first two files end inside the 14-byte file header and right after it. The type 0x4142
    // is stored low byte first, as the letters BA, so a correct first letter does not suffice. A
    // file that is both compressed and has two planes must get the compression message, which
    // fixes the order of those checks. INT32_MIN is refused as a height because its positive
    // counterpart does not fit in 32 bits.
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        const char* message;
    } cases[] = {
        {"13 bytes", std::vector<uint8_t>(13, 'B'), "File Read Error\r\n"},
        {"14 bytes of BM", std::vector<uint8_t>{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "File Read Error\r\n"},
        {"not BM", with([](BitmapHeader& h) { h.bfType = 0x4142; }), "Not 'BMP' File\r\n"},
        {"compressed and two planes", with([](BitmapHeader& h) { h.biCompression = 1; h.biPlanes = 2; }),
         "Not Support Comprssed 'BMP' File\r\n"},
        {"two planes", with([](BitmapHeader& h) { h.biPlanes = 2; }), "Not Support MultiPlane 'BMP' File\r\n"},
        {"8 bits", with([](BitmapHeader& h) { h.biBitCount = 8; }), "Support 24Bit Color 'BMP' File Only\r\n"},
        {"width 0", with([](BitmapHeader& h) { h.biWidth = 0; }),
         "Support 'BMP' Width 1 to 1280 Only [biWidth=0]\r\n"},
        {"width 1281", with([](BitmapHeader& h) { h.biWidth = 1281; }),
         "Support 'BMP' Width 1 to 1280 Only [biWidth=1281]\r\n"},
        {"width -1", with([](BitmapHeader& h) { h.biWidth = -1; }),
         "Support 'BMP' Width 1 to 1280 Only [biWidth=-1]\r\n"},
        {"height INT32_MIN", with([](BitmapHeader& h) { h.biHeight = INT32_MIN; }),
         "Not Support 'BMP' Height [biHeight=-2147483648]\r\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        g_scripted.file = c.file;
        EXPECT_EQ(run(), JOB_REFUSED) << c.name;
        EXPECT_EQ(g_scripted.error, c.message) << c.name;
        // A refusal has to come before the set-up sequence, so the printer must not have received
        // a single byte.
        EXPECT_TRUE(g_scripted.printed.empty()) << c.name;
        EXPECT_FALSE(g_scripted.file_open) << c.name;
        EXPECT_EQ(g_scripted.output, expected_console(g_scripted.file).output) << c.name;
    }
}

TEST_F(PrintJob, AFileThatCannotBeOpenedIsNamedAsGiven)
{
    g_scripted.file_exists = false;
    // The name must appear in the message exactly as typed, backslashes included, and the argument
    // after it has no effect.
    const char* const argv[] = {"voltena", "C:\\PICS\\MISSING.BMP", "ignored", nullptr};
    EXPECT_EQ(run_job(3, argv), JOB_REFUSED);
    EXPECT_EQ(g_scripted.error, "File Open Error [C:\\PICS\\MISSING.BMP]\r\n");
    EXPECT_EQ(g_scripted.output, expected_console_unopened(argv[1], Machine::PC98).output);
    EXPECT_TRUE(g_scripted.printed.empty());
}

}  // namespace

// The job as a caller of its own runs it, the printer application say: the outcome names the
// message the job wrote, word for word, and a job given no console writes nothing and sends the
// same bytes.
TEST(PrintJobContext, TheOutcomeNamesTheMessageWrittenAndAJobWithoutAConsoleSendsTheSameStream)
{
    const Picture picture = random_picture(7, 5, 3);
    std::vector<uint8_t> cut_short = encode_bitmap(picture);
    // A row of 7 pixels is stored in 24 bytes, 3 of them padding, so taking off 10 bytes removes 7
    // samples of the last stored row and leaves four rows whole.
    cut_short.resize(cut_short.size() - 10);
    std::vector<uint8_t> not_a_bitmap = encode_bitmap(picture);
    not_a_bitmap[0] = 'G';
    // quoted_value is the number the message quotes, here the refused width 1281, and 0 in the
    // cases whose message quotes none.
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        bool exists;
        int status;
        long quoted_value;
    } cases[] = {
        {"printed", encode_bitmap(picture), true, JOB_COMPLETED, 0},
        {"cut short", cut_short, true, JOB_INCOMPLETE, 0},
        {"too wide", encode_bitmap(random_picture(1281, 1, 4)), true, JOB_REFUSED, 1281},
        {"not a bitmap", not_a_bitmap, true, JOB_REFUSED, 0},
        {"missing", {}, false, JOB_REFUSED, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> printed_with_console;
        // The run with a console must come first, because the silent run is compared with the
        // bytes it leaves in printed_with_console.
        for (const bool with_console : {true, false}) {
            reset_scripted_platform();
            g_scripted.file = c.file;
            g_scripted.file_exists = c.exists;
            // print_job gets no program name to choose a machine from, so the mode has to be set
            // before the call.
            g_machine_mode = MODE_PC98;
            const auto job = std::make_unique<JobContext>();
            job->printer.sink = PRINTER_PORT_SINK;
            job->write_console = with_console ? console_write : nullptr;
            const JobOutcome outcome = print_job(*job, "picture.bmp");
            finish_scripted_job();

            const std::string label = std::string(c.name) + (with_console ? "" : ", no console");
            EXPECT_EQ(outcome.status, c.status) << label;
            EXPECT_EQ(outcome.quoted_value, c.quoted_value) << label;
            EXPECT_FALSE(g_scripted.file_open) << label;
            char text[256];
            // The sink has no flush function, so the whole message has to fit into text. Its
            // length is taken from the sink and not from a terminator.
            TextSink sink{text, sizeof text, 0, nullptr, nullptr};
            format_outcome_message(sink, outcome);
            const std::string message(text, sink.length);
            // Tested in both directions: a completed job has no message, and any other outcome
            // must have one.
            EXPECT_EQ(message.empty(), c.status == JOB_COMPLETED) << label;
            if (with_console) {
                EXPECT_EQ(g_scripted.error, message) << label;
                printed_with_console = g_scripted.printed;
            } else {
                EXPECT_EQ(g_scripted.output + g_scripted.error, "") << label;
                EXPECT_EQ(g_scripted.printed, printed_with_console) << label;
            }
        }
    }
}
