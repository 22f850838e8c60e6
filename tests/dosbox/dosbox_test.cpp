// VOLTENA.COM on a DOS of its own: DOSBox, started once, runs every case from a generated batch
// file, and each case's standard output, standard error and return code must be what the tests'
// model of the job gives and what the host build prints for the same file, after DOS's text
// streams put a CR before each LF.
//
// DOSBox has no printer: its PC/AT printer port is a sound device, so a DOS/V job prints into
// nothing and only the console is compared. The PC-98 path is never run on a job that prints,
// since on a PC/AT its ports are the system timer's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/bitmap_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/expected_job.h"
#include "tests/support/scratch_directory.h"

namespace {

using test_support::BitmapHeader;
using test_support::first_bytes_of_valid_bitmap;
using test_support::one_pixel_bitmap_with;
using test_support::as_dos_text;
using test_support::ChildOutcome;
using test_support::ChildProcess;
using test_support::ExitStatus;
using test_support::ExpectedConsole;
using test_support::Machine;
using test_support::ScratchDirectory;
using test_support::StandardInput;

// Where the program is started from: its path is all that tells it which machine it is on.
enum class Location { ROOT, DOSV_DIRECTORY };

inline constexpr char DOSV_DIRECTORY[] = "VOLTENAX";
inline constexpr char OUTPUT_DIRECTORY[] = "OUT";

// A bitmap file in the root of drive C:, under an upper-case 8.3 name as DOS sees it.
struct BitmapFile {
    std::string name;
    std::vector<uint8_t> bytes;
    int status;  // the exit status its job ends with
};

// One start of the program in DOSBox, and of the host program as its counterpart.
struct DosCase {
    Location location;
    std::vector<std::string> arguments;
    int status;
    ExpectedConsole expected;  // as the tests' model of a job gives it
    std::string stem;          // of its capture files under OUTPUT_DIRECTORY

    std::string dos_program() const
    {
        return location == Location::ROOT ? "C:\\VOLTENA.COM" : std::string("C:\\") + DOSV_DIRECTORY + "\\VOLTENA.COM";
    }
    std::string command_line() const
    {
        std::string line = dos_program();
        for (const std::string& argument : arguments)
            line += " " + argument;
        return line;
    }
};

// Every refusal the job makes, each from its own file. Tiny files: DOSBox's timed wait lasts a
// millisecond whatever is asked, and every byte a printing job sends waits twice.
std::vector<BitmapFile> refused_files()
{
    return {
        {"EMPTY.BMP", {}, 1},
        {"SHORT10.BMP", first_bytes_of_valid_bitmap(10), 1},
        {"SHORT40.BMP", first_bytes_of_valid_bitmap(40), 1},
        {"SHORT57.BMP", first_bytes_of_valid_bitmap(57), 1},
        {"NOTBM.BMP", one_pixel_bitmap_with([](BitmapHeader& h) { h.bfType = 0x424D; }), 1},
        {"COMPRESS.BMP", one_pixel_bitmap_with([](BitmapHeader& h) { h.biCompression = 1; }), 1},
        {"PLANES.BMP", one_pixel_bitmap_with([](BitmapHeader& h) { h.biPlanes = 2; }), 1},
        {"BITCOUNT.BMP", one_pixel_bitmap_with([](BitmapHeader& h) { h.biBitCount = 8; }), 1},
        {"WIDTH0.BMP", one_pixel_bitmap_with([](BitmapHeader& h) { h.biWidth = 0; }), 1},
        {"WIDE1281.BMP", one_pixel_bitmap_with([](BitmapHeader& h) { h.biWidth = 1281; }), 1},
        {"WIDTHNEG.BMP", one_pixel_bitmap_with([](BitmapHeader& h) { h.biWidth = -1; }), 1},
        {"HEIGHTMN.BMP", one_pixel_bitmap_with([](BitmapHeader& h) { h.biHeight = INT32_MIN; }), 1},
    };
}

// A picture whose samples all have bit 7 clear. DOSBox's sound device on the printer port wires
// data line 7 to the status register's not-busy bit: after a data byte with bit 7 set it reads
// busy until the next byte, which a job that waits for ready never sends.
test_support::Picture picture_printable_in_dosbox()
{
    test_support::Picture picture = test_support::random_picture(3, 2, 7);
    for (auto& row : picture.rows)
        for (test_support::Pixel& pixel : row)
            for (uint8_t* sample : {&pixel.red, &pixel.green, &pixel.blue})
                *sample &= 0x7F;
    return picture;
}

// Jobs that print, for the DOS/V machine only: read straight through, read row by row from the
// end by seeking, and cut off in the middle of the last row read.
std::vector<BitmapFile> printed_files()
{
    const test_support::Picture picture = picture_printable_in_dosbox();
    std::vector<uint8_t> truncated = test_support::encode_bitmap(picture);
    truncated.resize(truncated.size() - 6);
    return {
        {"PICTURE.BMP", test_support::encode_bitmap(picture), 0},
        {"TOPDOWN.BMP", test_support::encode_bitmap(picture, test_support::RowOrder::TOP_DOWN), 0},
        {"TRUNCATE.BMP", truncated, 2},
    };
}

std::vector<DosCase> cases()
{
    std::vector<DosCase> all;
    const auto add = [&](Location location, std::vector<std::string> arguments, int status,
                         const ExpectedConsole& expected) {
        const char prefix = location == Location::ROOT ? 'R' : 'X';
        std::string stem = std::string(1, prefix) + std::to_string(100 + all.size()).substr(1);
        all.push_back({location, std::move(arguments), status, expected, std::move(stem)});
    };
    for (const Location location : {Location::ROOT, Location::DOSV_DIRECTORY}) {
        const Machine machine = location == Location::ROOT ? Machine::PC98 : Machine::DOSV;
        add(location, {}, 1, test_support::expected_console_without_argument(machine));
        add(location, {"MISSING.BMP"}, 1, test_support::expected_console_unopened("MISSING.BMP", machine));
        for (const BitmapFile& file : refused_files())
            add(location, {file.name}, file.status, test_support::expected_console(file.bytes, {machine}));
    }
    for (const BitmapFile& file : printed_files())
        add(Location::DOSV_DIRECTORY, {file.name}, file.status,
            test_support::expected_console(file.bytes, {Machine::DOSV}));
    return all;
}

std::string read_text(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text)
{
    test_support::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

void copy_file(const std::string& from, const std::string& to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The batch file: each case through the capture helper, which leaves STEM.OUT, STEM.ERR and
// STEM.RC behind. DOS lines end with CR LF.
std::string batch_file(const std::vector<DosCase>& all)
{
    std::string batch = "@ECHO OFF\r\n";
    for (const DosCase& dos_case : all)
        batch += std::string("RUNCAP ") + OUTPUT_DIRECTORY + "\\" + dos_case.stem + " " + dos_case.command_line() +
                 "\r\n";
    return batch;
}

// Headless: no window, no sound output, no joystick; the drive is the host folder; one batch,
// then DOSBox ends. The sound device on the printer port gives the BIOS an LPT1 at 0x378.
std::string dosbox_configuration(const std::string& drive)
{
    return "[cpu]\n"
           "cycles=max\n"
           "[mixer]\n"
           "nosound=true\n"
           "[speaker]\n"
           "disney=true\n"
           "[joystick]\n"
           "joysticktype=none\n"
           "[autoexec]\n"
           "mount c \"" +
           drive +
           "\"\n"
           "c:\n"
           "call RUNALL.BAT\n"
           "exit\n";
}

ChildOutcome run_dosbox(const ScratchDirectory& scratch)
{
    ChildProcess dosbox{.executable = "dosbox",
                        .arguments = {"dosbox", "-conf", scratch / "dosbox.conf"},
                        .working_directory = scratch.path(),
                        .input = StandardInput::null_device()};
    dosbox.set_variable("SDL_VIDEODRIVER", "dummy");
    dosbox.set_variable("SDL_AUDIODRIVER", "dummy");
    // DOSBox keeps its own settings under the home folder: a scratch one, not the user's.
    dosbox.set_variable("HOME", scratch / "home");
    return run_child(dosbox);
}

ChildOutcome run_on_host(const ScratchDirectory& scratch, const DosCase& dos_case)
{
    const std::string drive = scratch / "drive";
    const std::string program_name =
        dos_case.location == Location::ROOT ? std::string("voltena") : drive + "/" + DOSV_DIRECTORY + "/voltena";
    ChildProcess host{.executable = VOLTENA_PROGRAM,
                      .arguments = {program_name},
                      .working_directory = drive,
                      .input = StandardInput::piped("")};
    host.arguments.insert(host.arguments.end(), dos_case.arguments.begin(), dos_case.arguments.end());
    host.set_variable("VOLTENA_PRINTER", scratch / "host.prn");
    return run_child(host);
}

TEST(DosboxTest, EveryCaseInOneStartPrintsAndEndsAsTheHostProgramDoes)
{
    const ScratchDirectory scratch;
    const std::string drive = scratch / "drive";
    std::filesystem::create_directories(drive + "/" + DOSV_DIRECTORY);
    std::filesystem::create_directories(drive + "/" + OUTPUT_DIRECTORY);
    std::filesystem::create_directories(scratch / "home");
    copy_file(VOLTENA_COM, drive + "/VOLTENA.COM");
    copy_file(VOLTENA_COM, drive + "/" + DOSV_DIRECTORY + "/VOLTENA.COM");
    copy_file(RUNCAP_COM, drive + "/RUNCAP.COM");
    std::vector<BitmapFile> files = refused_files();
    std::ranges::copy(printed_files(), std::back_inserter(files));
    for (const BitmapFile& file : files)
        test_support::write_file(drive + "/" + file.name, file.bytes);
    const std::vector<DosCase> all = cases();
    write_text(drive + "/RUNALL.BAT", batch_file(all));
    write_text(scratch / "dosbox.conf", dosbox_configuration(drive));

    ChildOutcome dosbox{ExitStatus::exited(-1), {}, {}};
    try {
        dosbox = run_dosbox(scratch);
    } catch (const std::system_error& error) {
        FAIL() << error.what() << "\nThese tests need DOSBox: the Debian package dosbox.";
    }
    const std::string dosbox_log = "DOSBox's own output:\n" + dosbox.standard_output + dosbox.standard_error;
    // The batch runs the cases in order: the first with no return code is where it stopped.
    const std::string output_directory = drive + "/" + OUTPUT_DIRECTORY + "/";
    const auto unfinished = std::ranges::find_if(all, [&](const DosCase& dos_case) {
        return !test_support::file_exists(output_directory + dos_case.stem + ".RC");
    });
    const std::string stopped_at =
        unfinished == all.end() ? "every case finished" : "the batch stopped in " + unfinished->command_line();
    if (dosbox.status == ExitStatus::timed_out()) {
        ADD_FAILURE() << "DOSBox was still running after " << test_support::CHILD_TIME_LIMIT.count()
                      << " s and was killed (a CPU fault, or a job waiting forever on the port, hangs it); "
                      << stopped_at << ". " << dosbox_log;
    } else {
        EXPECT_EQ(dosbox.status, ExitStatus::exited(0)) << stopped_at << ". " << dosbox_log;
    }

    for (const DosCase& dos_case : all) {
        SCOPED_TRACE(dos_case.command_line());
        const std::string stem = output_directory + dos_case.stem;
        if (!test_support::file_exists(stem + ".RC")) {
            ADD_FAILURE() << stopped_at;
            break;
        }
        const std::string return_code = read_text(stem + ".RC");
        const std::string output = read_text(stem + ".OUT");
        const std::string errors = read_text(stem + ".ERR");
        const ChildOutcome host = run_on_host(scratch, dos_case);

        EXPECT_EQ(dos_case.expected.status, dos_case.status) << "the model of the job";
        EXPECT_EQ(host.status, ExitStatus::exited(dos_case.status)) << "the host program itself";
        EXPECT_EQ(return_code, std::to_string(dos_case.status));
        EXPECT_EQ(output, as_dos_text(dos_case.expected.output));
        EXPECT_EQ(errors, as_dos_text(dos_case.expected.error));
        EXPECT_EQ(output, as_dos_text(host.standard_output));
        EXPECT_EQ(errors, as_dos_text(host.standard_error));
    }
}

}  // namespace
