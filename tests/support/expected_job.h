#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/printer_stream.h"

// What the print job does with a bitmap, worked out from the file's bytes by the job's rules
// alone: its exit status, what it writes to standard output and standard error, and every byte
// the printer receives. Every suite that runs the job, whichever way it starts it, compares
// with this one model.
//
// The rules, in the job's order: the banner and the machine's line; no argument ends the job
// there; a file that does not open, a header or info block cut short and each refused field
// give their message; an accepted header shows the stated file size and the dimensions; a
// width outside 1 to 1280 or the height -2147483648 is refused after them. Then the set-up
// sequence, the picture's rows bottom row first (the file's first rows when its height is
// positive, its last rows first when it is negative), each after its progress line, until
// the rows end (status 0), ESC is taken at the start of a row (status 0) or a row's pixels are
// not all in the file (status 2), and the closing sequence.

namespace test_support {

enum class Machine { PC98, DOSV };

// How a job runs, besides its bitmap.
struct JobRun {
    Machine machine = Machine::PC98;
    // ESC taken at the start of this row, counted from 0 in printing order: its progress line
    // still shows, it and the rows after it are not sent. None: no key ends the job.
    std::optional<int32_t> escape_at_row{};
};

inline constexpr int STATUS_PRINTED = 0;
inline constexpr int STATUS_REFUSED = 1;
inline constexpr int STATUS_INCOMPLETE = 2;

struct ExpectedConsole {
    int status = STATUS_PRINTED;
    std::string output;  // standard output, as the job writes it
    std::string error;   // standard error
};

struct ExpectedJob {
    ExpectedConsole console;
    // Set-up, each row sent ("row N command", "row N red", green, blue) and closing; no bytes at
    // all when the job was refused.
    ExpectedStream stream;
    int32_t rows_sent = 0;
};

ExpectedJob expected_job(const std::vector<uint8_t>& bitmap, const JobRun& run = {});
ExpectedConsole expected_console(const std::vector<uint8_t>& bitmap, const JobRun& run = {});
ExpectedStream expected_job_stream(const std::vector<uint8_t>& bitmap, const JobRun& run = {});

// The jobs that never read a bitmap: none named, and one that cannot be opened, named by path
// as the job was given it.
ExpectedConsole expected_console_without_argument(Machine machine);
ExpectedConsole expected_console_unopened(const std::string& path, Machine machine);

// The pieces of the console, for a test that looks at one of them.
std::string banner(Machine machine);  // the banner and its machine line, the first output of every job
std::string size_lines(uint32_t stated_file_size, int32_t width, int32_t height);
std::string progress_line(int32_t row);

// The magnification the row command carries for a row of width pixels.
int16_t expected_scale(int32_t width);

// Text as a DOS text stream writes it: a CR before every LF.
std::string as_dos_text(const std::string& text);

}  // namespace test_support
