#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Runs a program as a child process, the way a user or a script starts it, and captures all it
// writes. Every wait is bounded: a child that outlives its time limit is killed and reported as
// timed out, and no child is ever left unreaped.

namespace test_support {

inline constexpr std::chrono::seconds CHILD_TIME_LIMIT{120};

// What the child finds on its standard input.
struct StandardInput {
    enum class Kind { CLOSED, NULL_DEVICE, PIPED, HELD_OPEN, TERMINAL };
    Kind kind;
    std::string bytes;

    // No descriptor 0 at all.
    static StandardInput closed() { return {Kind::CLOSED, {}}; }
    // /dev/null: at its end from the start.
    static StandardInput null_device() { return {Kind::NULL_DEVICE, {}}; }
    // A pipe that holds bytes and then ends. The bytes are all in it before the child starts, so
    // they must fit a pipe's buffer (64 KiB).
    static StandardInput piped(std::string bytes) { return {Kind::PIPED, std::move(bytes)}; }
    // A pipe that stays open and empty while the child runs.
    static StandardInput held_open() { return {Kind::HELD_OPEN, {}}; }
    // The child's terminal, on a terminal run only.
    static StandardInput terminal() { return {Kind::TERMINAL, {}}; }
};

// A variable set in or removed from the environment the child inherits.
struct EnvironmentChange {
    std::string name;
    std::optional<std::string> value;  // none: removed
};

// A child to start: what to execute and everything it finds as it starts.
struct ChildProcess {
    // A name without a slash is looked up on PATH; empty: arguments[0].
    std::string executable{};
    std::vector<std::string> arguments{};  // argument 0 first, as the child receives it
    std::string working_directory{};       // empty: the test's own
    // Applied in order to the test's own environment, a later change to a name winning.
    std::vector<EnvironmentChange> environment{};
    StandardInput input = StandardInput::null_device();
    // Without the privilege to override file permissions, so that a read-only file stays
    // read-only for a child started by root.
    bool without_permission_override = false;
    // Another user to run as, for a child started by root: every group dropped, then the group
    // and user set (nobody, 65534, and nogroup, 65534, say).
    std::optional<std::pair<uid_t, gid_t>> user{};
    uint64_t file_size_limit = 0;  // largest file the child may write, as ulimit -f; 0: none
    std::chrono::seconds time_limit = CHILD_TIME_LIMIT;

    void set_variable(std::string name, std::string value)
    {
        environment.push_back({std::move(name), std::move(value)});
    }
    void remove_variable(std::string name) { environment.push_back({std::move(name), std::nullopt}); }
};

// How a child ended.
struct ExitStatus {
    enum class Way { EXITED, KILLED, TIMED_OUT };
    Way way;
    int value;  // the exit status, or the signal that ended it

    static ExitStatus exited(int status) { return {Way::EXITED, status}; }
    static ExitStatus killed_by(int signal) { return {Way::KILLED, signal}; }
    static ExitStatus timed_out() { return {Way::TIMED_OUT, 0}; }
    bool exited() const { return way == Way::EXITED; }
    bool operator==(const ExitStatus&) const = default;
};
// "exit status 2", "killed by signal 13 (Broken pipe)", or that it timed out.
std::ostream& operator<<(std::ostream& stream, const ExitStatus& status);

struct ChildOutcome {
    ExitStatus status;
    std::string standard_output;
    std::string standard_error;
};

// Starts the child, gathers its standard output and error until both end and reaps it. Throws
// when the child cannot be started at all (no such program, no such working directory).
ChildOutcome run_child(const ChildProcess& child);

// The child on a pseudo-terminal of its own: standard output and error are the terminal, which
// is also its controlling terminal, so typed Ctrl-C raises SIGINT in it; standard input is the
// terminal when the child's input says so. The test keeps the terminal's other end to look at
// its settings.
class TerminalRun {
public:
    explicit TerminalRun(const ChildProcess& child);
    ~TerminalRun();
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    // Each wait below is bounded by the child's time limit.
    termios attributes() const;
    // Waits until all of local_flags are clear in the terminal's settings; false when the time
    // limit passed or the child ended first.
    bool wait_until_cleared(tcflag_t local_flags);
    // Waits until condition holds, taking the child's output and serving a descriptor as
    // wait_for_exit does meanwhile; false when the time limit passed or the child ended first.
    bool wait_until(const std::function<bool()>& condition, int served_descriptor = -1,
                    const std::function<void()>& serve = {});
    // Bytes as if typed on the keyboard.
    void type(const std::string& keys);
    // Waits for the child to end, taking its output meanwhile. A test may serve a descriptor of
    // its own while it waits (the reading end of a FIFO the child writes to): serve runs whenever
    // served_descriptor is ready, and once more when the child has ended.
    ExitStatus wait_for_exit(int served_descriptor = -1, const std::function<void()>& serve = {});
    // What the child wrote to the terminal, as the terminal passed it on.
    const std::string& output() const { return output_; }

private:
    void take_output();

    int master_ = -1;
    int slave_ = -1;
    int held_input_ = -1;  // the write end of standard input held open
    int report_ = -1;      // where the child reports a failure to start
    pid_t child_ = -1;
    std::string executable_;
    std::chrono::seconds time_limit_;
    std::optional<ExitStatus> ended_;  // when the child ended while the test waited for something else
    std::string output_;
};

// Runs the child on a terminal to its end; its standard output is all the terminal showed.
ChildOutcome run_on_terminal(const ChildProcess& child);

}  // namespace test_support
