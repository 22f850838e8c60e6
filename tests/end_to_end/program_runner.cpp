/*
 * Starts the program under test as a child process, on pipes or on a pseudo-terminal, and turns
 * what it writes and how it ends into values a test can compare. On the pipe path, run() prepares
 * descriptors and signals, spawns the child, and collect() reads both output streams until they
 * end or the deadline passes. On the terminal path, TerminalRun forks a child onto its own
 * terminal and the test steps it along by typing, watching settings and waiting for the exit. Both
 * paths share the argument and environment builders and the helpers that poll for, or force, the
 * child's end. System failures in the test process are thrown as exceptions.
 */
#include "tests/end_to_end/program_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace end_to_end {

namespace {

using Clock = std::chrono::steady_clock;

// Signals whose handling a child must not inherit from whatever started the tests.
constexpr int CHILD_DEFAULT_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD};
// Upper limit on one poll. A child's exit or a change of terminal settings does not wake poll, so
// this sets how soon the loops notice either.
constexpr int IDLE_POLL_MS = 20;

[[noreturn]] void fail_system(const std::string& what)
{
    // Reads errno at the moment of the call, so nothing that may change errno should run between
    // the failed call and this one.
    throw std::system_error(errno, std::generic_category(), what);
}

// The tests themselves may be started with standard descriptors closed (CI closes standard
// input). Filling the gaps keeps every descriptor the tests open above 2, where a child's
// standard streams can never land on one by accident.
void keep_standard_descriptors_open()
{
    // The static initialiser runs once per process. open returns the lowest free number, so going
    // upwards fills the gap just found: with only 0 closed, /dev/null lands on 0.
    static const bool done = [] {
        for (int descriptor = 0; descriptor <= 2; ++descriptor)
            if (fcntl(descriptor, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0)
                fail_system("cannot open /dev/null");
        return true;
    }();
    (void)done;
}

// An end of -1 means no descriptor. run() leaves its input pipe this way when the child gets no
// standard input.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
};

Pipe make_pipe()
{
    int descriptors[2];
    // Close-on-exec keeps these numbers out of the child, which gets only the dup2 copies.
    // Otherwise the child would hold a write end of its own input and never see that input end.
    if (pipe2(descriptors, O_CLOEXEC) != 0)
        fail_system("pipe2");
    return Pipe{descriptors[0], descriptors[1]};
}

void close_descriptor(int& descriptor)
{
    if (descriptor >= 0)
        close(descriptor);
    // Forgetting the number makes a second close harmless, which run() relies on for the input
    // pipe's write end.
    descriptor = -1;
}

// Argument and environment vectors in the shape exec wants, owning their texts.
class TextVector {
public:
    explicit TextVector(std::vector<std::string> texts) : texts_(std::move(texts))
    {
        // The pointers lead into the strings held by texts_, so they are taken after the move and
        // texts_ must not change afterwards. A copy of this object would still point into the
        // original's strings.
        for (std::string& text : texts_)
            pointers_.push_back(text.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

TextVector argument_vector(const Invocation& invocation)
{
    std::vector<std::string> texts{invocation.program_name};
    texts.insert(texts.end(), invocation.arguments.begin(), invocation.arguments.end());
    return TextVector(std::move(texts));
}

TextVector environment_for(const Invocation& invocation)
{
    // The equals sign belongs to the prefix, so only this exact variable is dropped and a longer
    // name such as VOLTENA_PRINTER_X stays. Dropping the inherited entry makes an invocation
    // without a printer mean unset, while an empty printer text still sets the variable to
    // nothing.
    static const std::string printer_variable = "VOLTENA_PRINTER=";
    std::vector<std::string> texts;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::string_view(*entry).substr(0, printer_variable.size()) != printer_variable)
            texts.emplace_back(*entry);
    if (invocation.printer)
        texts.push_back(printer_variable + *invocation.printer);
    return TextVector(std::move(texts));
}

ExitStatus decode(int wait_status)
{
    // waitpid is called without asking for stopped children, so a status here means either a
    // signal death or an exit. Exit code 1 becomes exited(1), death by SIGINT becomes
    // killed_by(2).
    if (WIFSIGNALED(wait_status))
        return ExitStatus::killed_by(WTERMSIG(wait_status));
    return ExitStatus::exited(WEXITSTATUS(wait_status));
}

// The status of child if it has ended, without waiting.
std::optional<ExitStatus> poll_exit(pid_t child)
{
    int wait_status = 0;
    pid_t ended;
    do {
        // A result of 0 means the child is still running. A result equal to child also reaps it,
        // so the caller must not wait for or signal that number again.
        ended = waitpid(child, &wait_status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended == child)
        return decode(wait_status);
    if (ended < 0)
        fail_system("waitpid");
    return std::nullopt;
}

ExitStatus kill_and_reap(pid_t child)
{
    // SIGKILL cannot be caught or ignored, so the wait below may block without a bound of its own.
    // The real wait status is dropped, and the caller gets TIMED_OUT even if the child ended just
    // before the signal.
    kill(child, SIGKILL);
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return ExitStatus{ExitStatus::Way::TIMED_OUT, 0};
}

int poll_timeout_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // With 500 ms left this gives 20, with 7 ms left 7, and after the deadline 0. The lower limit
    // matters because poll takes a negative timeout as waiting forever.
    return static_cast<int>(std::clamp<long long>(left, 0, IDLE_POLL_MS));
}

// Appends what descriptor has; false at its end.
bool take_available(int descriptor, std::string& into)
{
    char buffer[4096];
    // The pipes are blocking, so call this only after poll has reported the descriptor. One call
    // takes at most 4096 bytes and leaves the rest for the next round.
    const ssize_t arrived = read(descriptor, buffer, sizeof buffer);
    if (arrived > 0) {
        into.append(buffer, static_cast<size_t>(arrived));
        return true;
    }
    // Reached at the end of the stream or on an error. An interrupted or empty read keeps the
    // stream open, while other errors count as its end.
    return arrived < 0 && (errno == EINTR || errno == EAGAIN);
}

// Gathers the child's standard output and error until both end, then reaps it.
Outcome collect(pid_t child, int output, int errors, Clock::time_point deadline)
{
    // The status is a placeholder that both return paths below replace.
    Outcome outcome{{}, {}, ExitStatus::exited(-1)};
    bool output_open = true;
    bool errors_open = true;
    // Both streams are read in one loop, because a child blocked on a full error pipe would never
    // finish the output a reader was waiting for.
    while ((output_open || errors_open) && Clock::now() < deadline) {
        // poll skips an entry whose descriptor is -1, so a stream that has ended no longer wakes
        // the loop.
        pollfd descriptors[2] = {{output_open ? output : -1, POLLIN, 0}, {errors_open ? errors : -1, POLLIN, 0}};
        if (poll(descriptors, 2, poll_timeout_ms(deadline)) < 0 && errno != EINTR)
            fail_system("poll");
        if (output_open && descriptors[0].revents != 0)
            output_open = take_available(output, outcome.standard_output);
        if (errors_open && descriptors[1].revents != 0)
            errors_open = take_available(errors, outcome.standard_error);
    }
    // The end of both streams does not prove the child has exited, since it may close them and run
    // on. The exit is tested before the deadline, so a child that has already ended keeps its real
    // status.
    for (;;) {
        if (const auto status = poll_exit(child)) {
            outcome.status = *status;
            return outcome;
        }
        if (Clock::now() >= deadline) {
            outcome.status = kill_and_reap(child);
            return outcome;
        }
        // With no descriptors this is a plain sleep of at most 20 ms between two looks at the
        // child.
        poll(nullptr, 0, poll_timeout_ms(deadline));
    }
}

std::string lower_case_test_name()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "run";
    for (char& c : name) {
        // The character functions are undefined for negative char values, hence the unsigned byte.
        // Slashes and dots become dashes, so Refusals/RefusedJobTest.X turns into
        // refusals-refusedjobtest-x, a single path component.
        const auto byte = static_cast<unsigned char>(c);
        c = std::isalnum(byte) ? static_cast<char>(std::tolower(byte)) : '-';
    }
    // Lower case on purpose: no scratch path may carry the program's DOS/V marker.
    return name.substr(0, 100);
}

}  // namespace

std::string built_program()
{
    return VOLTENA_PROGRAM;
}

ScratchDirectory::ScratchDirectory()
{
    keep_standard_descriptors_open();
    const char* temporary = getenv("TMPDIR");
    std::string pattern = std::string(temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp") +
                          "/voltena-e2e-" + lower_case_test_name() + "-XXXXXX";
    // mkdtemp creates the directory and writes the chosen letters over the X's in place, so
    // pattern holds the real path only after this call.
    if (mkdtemp(pattern.data()) == nullptr)
        fail_system("mkdtemp " + pattern);
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory()
{
    // A destructor must not throw, so a failed removal is ignored rather than ending the test
    // process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDirectory::link_to_program(const std::string& name) const
{
    const std::filesystem::path link = *this / name;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(built_program(), link);
    return link.string();
}

// GoogleTest finds this overload by the argument's namespace and uses it when a comparison of
// statuses fails.
void PrintTo(const ExitStatus& status, std::ostream* stream)
{
    switch (status.way) {
    case ExitStatus::Way::EXITED:
        *stream << "exit status " << status.value;
        break;
    case ExitStatus::Way::KILLED:
        *stream << "killed by signal " << status.value << " (" << strsignal(status.value) << ")";
        break;
    case ExitStatus::Way::TIMED_OUT:
        *stream << "still running at the time bound, killed by the test";
        break;
    }
}

Invocation printing(const ScratchDirectory& scratch, std::vector<std::string> arguments)
{
    Invocation invocation;
    invocation.arguments = std::move(arguments);
    invocation.printer = scratch / "printer.prn";
    invocation.working_directory = scratch.path();
    return invocation;
}

Outcome run(const Invocation& invocation, std::chrono::seconds bound)
{
    keep_standard_descriptors_open();
    // The bound starts here, so setting up and spawning count against it as well.
    const Clock::time_point deadline = Clock::now() + bound;
    Pipe output = make_pipe();
    Pipe errors = make_pipe();
    Pipe input;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (invocation.input.kind == StandardInput::Kind::CLOSED) {
        // The test process keeps its own descriptor 0 open, so the child would inherit it unless
        // it is closed explicitly.
        posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    } else {
        input = make_pipe();
        // A few keys fit the pipe's buffer, so they all wait there before the program starts.
        const std::string& keys = invocation.input.bytes;
        if (!keys.empty() && write(input.write_end, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            fail_system("writing the keys");
        posix_spawn_file_actions_adddup2(&actions, input.read_end, STDIN_FILENO);
    }
    // The copies made by dup2 do not carry close-on-exec, so they survive into the program.
    posix_spawn_file_actions_adddup2(&actions, output.write_end, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors.write_end, STDERR_FILENO);
    // The directory changes before the program is executed, so a relative executable path is
    // resolved from the new directory.
    if (!invocation.working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, invocation.working_directory.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    // The attribute takes its own copy of the set, which is why the same variable can be refilled
    // below. An empty mask leaves no signal blocked in the child.
    posix_spawnattr_setsigmask(&attributes, &signals);
    for (const int signal_number : CHILD_DEFAULT_SIGNALS)
        sigaddset(&signals, signal_number);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    // Without these flags posix_spawn ignores the mask and the default set stored above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    TextVector arguments = argument_vector(invocation);
    TextVector environment = environment_for(invocation);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, invocation.executable.c_str(), &actions, &attributes,
                                    arguments.get(), environment.get());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its write ends before collecting, or the streams would not end when the
    // child exits.
    close_descriptor(output.write_end);
    close_descriptor(errors.write_end);
    close_descriptor(input.read_end);
    // Closing the write end lets the child read the waiting keys and then the end of input. For
    // HELD_OPEN it stays until collect() returns, so the child finds neither bytes nor an end.
    if (invocation.input.kind != StandardInput::Kind::HELD_OPEN)
        close_descriptor(input.write_end);
    if (spawned != 0) {
        close_descriptor(output.read_end);
        close_descriptor(errors.read_end);
        // posix_spawn returns its error number instead of setting errno. It is stored after the
        // closes, which could overwrite errno.
        errno = spawned;
        fail_system("posix_spawn " + invocation.executable);
    }

    Outcome outcome = collect(child, output.read_end, errors.read_end, deadline);
    close_descriptor(output.read_end);
    close_descriptor(errors.read_end);
    close_descriptor(input.write_end);
    return outcome;
}

std::optional<std::vector<uint8_t>> file_content(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened gives nullopt, while an empty file gives an empty vector.
    if (!file)
        return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool path_exists(const std::string& path)
{
    struct stat status;
    // lstat does not follow a link, so a symbolic link counts as existing even when its target
    // does not.
    return lstat(path.c_str(), &status) == 0;
}

PrinterFifo::PrinterFifo(std::string path) : path_(std::move(path))
{
    keep_standard_descriptors_open();
    if (mkfifo(path_.c_str(), 0600) != 0)
        fail_system("mkfifo " + path_);
    // Open for reading and writing: the open does not wait for a writer, and the FIFO never
    // reports an end while the program opens and closes its side.
    descriptor_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (descriptor_ < 0)
        fail_system("open " + path_);
    // The smallest buffer the system allows, so the program blocks early in its job.
    fcntl(descriptor_, F_SETPIPE_SZ, 4096);
}

PrinterFifo::~PrinterFifo()
{
    close_descriptor(descriptor_);
}

void PrinterFifo::drain()
{
    uint8_t buffer[65536];
    for (;;) {
        // This descriptor is also a writer, so an empty FIFO gives EAGAIN rather than an end, and
        // that stops the loop.
        const ssize_t arrived = read(descriptor_, buffer, sizeof buffer);
        if (arrived > 0)
            received_.insert(received_.end(), buffer, buffer + arrived);
        else if (arrived == 0 || errno != EINTR)
            return;
    }
}

TerminalRun::TerminalRun(const Invocation& invocation)
{
    keep_standard_descriptors_open();
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        fail_system("openpty");
    // login_tty gives the child its own copies of the slave. The master must not reach the
    // program, which would otherwise hold both sides of its terminal.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // take_output() reads until nothing is left, which would hang on a blocking master.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // A terminal as a user has it: line editing, echo, and signal keys.
    termios settings = attributes();
    settings.c_lflag |= ECHO | ICANON | ISIG;
    if (tcsetattr(slave_, TCSANOW, &settings) != 0)
        fail_system("tcsetattr");

    // Built before the fork, so the child has little left to do but set itself up and execute the
    // program.
    TextVector arguments = argument_vector(invocation);
    TextVector environment = environment_for(invocation);
    const std::string& directory = invocation.working_directory;
    child_ = fork();
    if (child_ < 0)
        fail_system("fork");
    if (child_ == 0) {
        sigset_t signals;
        sigemptyset(&signals);
        // A blocked mask and ignored signals both survive execve, so they are reset here by hand,
        // as run() does through its spawn attributes.
        sigprocmask(SIG_SETMASK, &signals, nullptr);
        for (const int signal_number : CHILD_DEFAULT_SIGNALS)
            signal(signal_number, SIG_DFL);
        // A new session whose controlling terminal is the slave, on descriptors 0, 1 and 2.
        if (login_tty(slave_) != 0 || (!directory.empty() && chdir(directory.c_str()) != 0))
            _exit(126);
        execve(invocation.executable.c_str(), arguments.get(), environment.get());
        // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
        // from the test process, and the parent sees exit status 127, or 126 when the setup above
        // failed.
        _exit(127);
    }
}

TerminalRun::~TerminalRun()
{
    // child_ is -1 once the child has been reaped. The guard is vital, since kill with -1 would
    // signal every process the tests may signal.
    if (child_ > 0)
        kill_and_reap(child_);
    close_descriptor(master_);
    close_descriptor(slave_);
}

termios TerminalRun::attributes() const
{
    termios settings{};
    // Works even after the program has ended, because the test keeps its own slave descriptor
    // open.
    if (tcgetattr(slave_, &settings) != 0)
        fail_system("tcgetattr");
    return settings;
}

void TerminalRun::take_output()
{
    char buffer[4096];
    for (;;) {
        const ssize_t arrived = read(master_, buffer, sizeof buffer);
        if (arrived > 0)
            output_.append(buffer, static_cast<size_t>(arrived));
        else if (arrived == 0 || errno != EINTR)
            return;
    }
}

bool TerminalRun::wait_until_cleared(tcflag_t local_flags, std::chrono::seconds bound)
{
    const Clock::time_point deadline = Clock::now() + bound;
    while (child_ > 0 && Clock::now() < deadline) {
        // All the requested flags must be clear: when waiting for ECHO and ICANON, clearing ECHO
        // alone keeps the loop going.
        if ((attributes().c_lflag & local_flags) == 0)
            return true;
        // A child can be reaped only once, so its status is kept for a later wait_for_exit().
        if ((ended_ = poll_exit(child_))) {
            child_ = -1;
            return false;
        }
        pollfd terminal{master_, POLLIN, 0};
        poll(&terminal, 1, poll_timeout_ms(deadline));
        // Emptying the terminal meanwhile keeps the program from blocking on its own output.
        take_output();
    }
    return false;
}

void TerminalRun::type(const std::string& keys)
{
    // The master does not block, so a write cut short by a full terminal buffer is treated as a
    // failure.
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        fail_system("typing on the terminal");
}

ExitStatus TerminalRun::wait_for_exit(PrinterFifo* fifo, std::chrono::seconds bound)
{
    const Clock::time_point deadline = Clock::now() + bound;
    if (ended_)
        return *ended_;
    for (;;) {
        if (const auto status = poll_exit(child_)) {
            child_ = -1;
            // A last read picks up what the program wrote between the previous round and its exit.
            take_output();
            if (fifo != nullptr)
                fifo->drain();
            return *status;
        }
        if (Clock::now() >= deadline) {
            const ExitStatus status = kill_and_reap(child_);
            child_ = -1;
            return status;
        }
        // Without a FIFO the second entry is -1 and poll ignores it. With one, draining it each
        // round lets a program blocked on the printer go on.
        pollfd descriptors[2] = {{master_, POLLIN, 0}, {fifo != nullptr ? fifo->descriptor() : -1, POLLIN, 0}};
        poll(descriptors, 2, poll_timeout_ms(deadline));
        take_output();
        if (fifo != nullptr)
            fifo->drain();
    }
}

}  // namespace end_to_end
