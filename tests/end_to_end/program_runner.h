#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Runs the built program as a child process, the way a user or a script starts it, and captures
// everything it produces. Every wait is bounded: a child that outlives its bound is killed and
// reported as timed out, and no child is ever left unreaped.

namespace end_to_end {

inline constexpr std::chrono::seconds CHILD_TIME_BOUND{60};

// The program as the build made it.
std::string built_program();

// A directory of the test's own under the temporary directory, removed with all it holds.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // A symbolic link to the built program at name inside the directory, parent folders made.
    std::string link_to_program(const std::string& name) const;

private:
    std::string path_;
};

// How a child process ended.
struct ExitStatus {
    enum class Way { EXITED, KILLED, TIMED_OUT };
    Way way;
    int value;  // the exit status, or the signal that ended it

    static ExitStatus exited(int status) { return {Way::EXITED, status}; }
    static ExitStatus killed_by(int signal) { return {Way::KILLED, signal}; }
    bool operator==(const ExitStatus&) const = default;
};
void PrintTo(const ExitStatus& status, std::ostream* stream);

// What the program finds on its standard input.
struct StandardInput {
    enum class Kind { CLOSED, PIPED, HELD_OPEN };
    Kind kind;
    std::string bytes;

    // No descriptor 0 at all.
    static StandardInput closed() { return {Kind::CLOSED, {}}; }
    // A pipe that holds bytes and then ends.
    static StandardInput piped(std::string bytes) { return {Kind::PIPED, std::move(bytes)}; }
    // A pipe that stays open and empty while the program runs.
    static StandardInput held_open() { return {Kind::HELD_OPEN, {}}; }
};

struct Invocation {
    std::string executable = built_program();
    std::string program_name = "voltena";  // argument 0, as the program receives it
    std::vector<std::string> arguments;
    std::optional<std::string> printer;  // VOLTENA_PRINTER; without it the variable is unset
    std::string working_directory;      // empty: the test's own
    StandardInput input = StandardInput::piped("");
};

// Runs in the scratch directory with these arguments; the printer's stream goes to printer.prn there.
Invocation printing(const ScratchDirectory& scratch, std::vector<std::string> arguments);

struct Outcome {
    std::string standard_output;
    std::string standard_error;
    ExitStatus status;
};

Outcome run(const Invocation& invocation, std::chrono::seconds bound = CHILD_TIME_BOUND);

// The whole content of a file, or nothing when there is no such file.
std::optional<std::vector<uint8_t>> file_content(const std::string& path);
bool path_exists(const std::string& path);

// A FIFO to stand in for a printer that stops taking bytes: the test holds it open for reading
// but takes bytes only when told, so a writer blocks once the FIFO's small buffer is full.
class PrinterFifo {
public:
    explicit PrinterFifo(std::string path);
    ~PrinterFifo();
    PrinterFifo(const PrinterFifo&) = delete;
    PrinterFifo& operator=(const PrinterFifo&) = delete;

    const std::string& path() const { return path_; }
    int descriptor() const { return descriptor_; }
    // Takes whatever the FIFO holds now, without waiting.
    void drain();
    const std::vector<uint8_t>& received() const { return received_; }

private:
    std::string path_;
    int descriptor_ = -1;
    std::vector<uint8_t> received_;
};

// The program on a pseudo-terminal of its own: standard input, output and error are the
// terminal, which is also its controlling terminal, so typed Ctrl-C raises SIGINT in it. The
// invocation's input is ignored. The test keeps the terminal's other end to look at its settings.
class TerminalRun {
public:
    explicit TerminalRun(const Invocation& invocation);
    ~TerminalRun();
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    termios attributes() const;
    // Waits until all of local_flags are clear in the terminal's settings; false when the bound
    // passed or the program ended first.
    bool wait_until_cleared(tcflag_t local_flags, std::chrono::seconds bound = CHILD_TIME_BOUND);
    // Bytes as if typed on the keyboard.
    void type(const std::string& keys);
    // Waits for the program to end, draining fifo meanwhile when one is given.
    ExitStatus wait_for_exit(PrinterFifo* fifo, std::chrono::seconds bound = CHILD_TIME_BOUND);
    // What the program wrote to the terminal, as the terminal passed it on.
    const std::string& output() const { return output_; }

private:
    void take_output();

    int master_ = -1;
    int slave_ = -1;
    pid_t child_ = -1;
    std::optional<ExitStatus> ended_;  // when the program ended while the test waited for something else
    std::string output_;
};

}  // namespace end_to_end
