#include "tests/support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <system_error>

extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Signals whose handling a child must not inherit from whatever started the tests: the program
// has to deal with a closed pipe or an exceeded file size on its own.
constexpr int CHILD_DEFAULT_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGXFSZ};
constexpr int IDLE_POLL_MS = 20;

[[noreturn]] void fail_system(const std::string& what, int error = errno)
{
    throw std::system_error(error, std::generic_category(), what);
}

// The tests themselves may be started with standard descriptors closed (CI closes standard
// input). Filling the gaps before a child is prepared keeps every descriptor opened for it
// above 2, where the child's standard streams can never land on one by accident.
void keep_standard_descriptors_open()
{
    for (int descriptor = 0; descriptor <= 2; ++descriptor)
        if (fcntl(descriptor, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0)
            fail_system("cannot open /dev/null");
}

void close_descriptor(int& descriptor)
{
    if (descriptor >= 0)
        close(descriptor);
    descriptor = -1;
}

struct Pipe {
    int read_end = -1;
    int write_end = -1;

    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe()
    {
        close_descriptor(read_end);
        close_descriptor(write_end);
    }
    void open()
    {
        int descriptors[2];
        if (pipe2(descriptors, O_CLOEXEC) != 0)
            fail_system("pipe2");
        read_end = descriptors[0];
        write_end = descriptors[1];
    }
};

// Argument and environment vectors in the shape exec wants, owning their texts.
class TextVector {
public:
    explicit TextVector(std::vector<std::string> texts) : texts_(std::move(texts))
    {
        for (std::string& text : texts_)
            pointers_.push_back(text.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

// Under the sanitizers, a child run as another user must read the leak checker's suppressions,
// which a checkout in a folder only root may pass hides: it is given a copy it can read, made
// once a process in the temporary folder.
struct TemporaryFile {
    std::string path;
    ~TemporaryFile()
    {
        if (path.starts_with("/tmp/voltena-lsan-suppressions-"))
            unlink(path.c_str());
    }
};

std::string readable_suppressions(const std::string& path)
{
    static const TemporaryFile copy{[&path] {
        char name[] = "/tmp/voltena-lsan-suppressions-XXXXXX";
        const int out = mkstemp(name);
        const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        bool copied = out >= 0 && in >= 0 && fchmod(out, 0644) == 0;
        char block[4096];
        for (ssize_t got; copied && (got = read(in, block, sizeof block)) > 0;)
            copied = write(out, block, static_cast<size_t>(got)) == got;
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        if (!copied && out >= 0)
            unlink(name);
        return copied ? std::string(name) : path;
    }()};
    return copy.path;
}

std::string leak_options_for_another_user(std::string options)
{
    constexpr std::string_view KEY = "suppressions=";
    const size_t at = options.find(KEY);
    if (at == std::string::npos)
        return options;
    const size_t start = at + KEY.size();
    const size_t end = std::min(options.find(':', start), options.size());
    return options.replace(start, end - start, readable_suppressions(options.substr(start, end - start)));
}

TextVector environment_for(const ChildProcess& child)
{
    std::vector<std::string> texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        texts.emplace_back(*entry);
        constexpr std::string_view LEAK_OPTIONS = "LSAN_OPTIONS=";
        if (child.user && texts.back().starts_with(LEAK_OPTIONS))
            texts.back() = std::string(LEAK_OPTIONS) +
                           leak_options_for_another_user(texts.back().substr(LEAK_OPTIONS.size()));
    }
    for (const EnvironmentChange& change : child.environment) {
        const std::string prefix = change.name + "=";
        std::erase_if(texts, [&](const std::string& text) { return text.starts_with(prefix); });
        if (change.value)
            texts.push_back(prefix + *change.value);
    }
    return TextVector(std::move(texts));
}

// The file to execute: a name with a slash as it stands, any other the first match on PATH.
std::string executable_path(const ChildProcess& child)
{
    if (child.executable.empty() && child.arguments.empty())
        throw std::invalid_argument("a child needs an executable or an argument 0");
    const std::string& name = child.executable.empty() ? child.arguments.front() : child.executable;
    if (name.find('/') != std::string::npos)
        return name;
    const char* search = getenv("PATH");
    std::string_view folders = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const size_t end = std::min(folders.find(':'), folders.size());
        const std::string folder(folders.substr(0, end));
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        struct stat status;
        if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == folders.size())
            break;
        folders.remove_prefix(end + 1);
    }
    fail_system("cannot find " + name + " on PATH", ENOENT);
}

// What went wrong in the child before the program took over, sent back to the test.
enum SetupStep {
    CONNECT_STREAMS,
    CONTROLLING_TERMINAL,
    CHANGE_DIRECTORY,
    LIMIT_FILE_SIZE,
    DROP_OVERRIDE,
    CHANGE_USER,
    EXECUTE
};
constexpr const char* SETUP_STEPS[] = {"connect the standard streams", "make the terminal controlling",
                                       "change to the working directory", "limit the file size",
                                       "drop the permission override", "become the user asked for", "execute"};
struct SetupFailure {
    int step;
    int error;
};

// Descriptors that become the child's standard streams; -1 closes one.
struct StandardStreams {
    int input = -1;
    int output = -1;
    int errors = -1;
};

// Everything the child needs, prepared before the fork: between fork and exec the child may call
// only what is safe in a process that may have had other threads.
struct Launch {
    std::string executable;
    TextVector arguments;
    TextVector environment;
    const char* working_directory;  // null: the test's own
    StandardStreams streams;
    int controlling_terminal;  // -1: none
    uint64_t file_size_limit;
    bool without_permission_override;
    std::optional<std::pair<uid_t, gid_t>> user;
};

[[noreturn]] void report_and_exit(int report, SetupStep step)
{
    const SetupFailure failure{step, errno};
    [[maybe_unused]] const ssize_t ignored = write(report, &failure, sizeof failure);
    _exit(127);
}

bool connect(int descriptor, int standard)
{
    if (descriptor < 0)
        return close(standard) == 0 || errno == EBADF;
    if (descriptor == standard)
        return fcntl(descriptor, F_SETFD, 0) == 0;
    return dup2(descriptor, standard) == standard;
}

[[noreturn]] void become_program(const Launch& launch, int report)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigprocmask(SIG_SETMASK, &signals, nullptr);
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    for (const int signal_number : CHILD_DEFAULT_SIGNALS)
        sigaction(signal_number, &default_action, nullptr);

    if (launch.controlling_terminal >= 0 &&
        (setsid() < 0 || ioctl(launch.controlling_terminal, TIOCSCTTY, 0) != 0))
        report_and_exit(report, CONTROLLING_TERMINAL);
    // Every descriptor given is above 2, so none is overwritten before it is used.
    if (!connect(launch.streams.input, STDIN_FILENO) || !connect(launch.streams.output, STDOUT_FILENO) ||
        !connect(launch.streams.errors, STDERR_FILENO))
        report_and_exit(report, CONNECT_STREAMS);
    if (launch.working_directory != nullptr && chdir(launch.working_directory) != 0)
        report_and_exit(report, CHANGE_DIRECTORY);
    if (launch.file_size_limit != 0) {
        const rlimit limit{launch.file_size_limit, launch.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            report_and_exit(report, LIMIT_FILE_SIZE);
    }
    // Root opens any file through these capabilities. Dropped from the bounding set, they are not
    // granted again when the program is executed, though it still runs as root.
    if (launch.without_permission_override && geteuid() == 0)
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            if (prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1 && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
                report_and_exit(report, DROP_OVERRIDE);
    if (launch.user && (setgroups(0, nullptr) != 0 || setgid(launch.user->second) != 0 ||
                        setuid(launch.user->first) != 0))
        report_and_exit(report, CHANGE_USER);
    execve(launch.executable.c_str(), launch.arguments.get(), launch.environment.get());
    report_and_exit(report, EXECUTE);
}

ExitStatus decode(int wait_status)
{
    if (WIFSIGNALED(wait_status))
        return ExitStatus::killed_by(WTERMSIG(wait_status));
    return ExitStatus::exited(WEXITSTATUS(wait_status));
}

ExitStatus reap(pid_t child)
{
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0)
        if (errno != EINTR)
            fail_system("waitpid");
    return decode(wait_status);
}

// The status of child if it has ended, without waiting.
std::optional<ExitStatus> poll_exit(pid_t child)
{
    int wait_status = 0;
    pid_t ended;
    do {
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
    kill(child, SIGKILL);
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return ExitStatus::timed_out();
}

// A child just forked, and the reading end of the pipe on which it reports a failure to start.
struct Forked {
    pid_t child;
    int report;
};

Forked fork_child(const Launch& launch)
{
    Pipe report;
    report.open();
    const pid_t child = fork();
    if (child < 0)
        fail_system("fork");
    if (child == 0)
        become_program(launch, report.write_end);
    const Forked forked{child, report.read_end};
    report.read_end = -1;
    return forked;
}

// Waits until the child has become the program: the report pipe closes unread at a successful
// exec. Throws when the child failed before; it has ended then, and is reaped here when given.
void confirm_started(int& report, const std::string& executable, pid_t unreaped_child = -1)
{
    SetupFailure failure{};
    ssize_t arrived;
    do {
        arrived = read(report, &failure, sizeof failure);
    } while (arrived < 0 && errno == EINTR);
    close_descriptor(report);
    if (arrived == 0)
        return;
    if (unreaped_child > 0)
        reap(unreaped_child);
    if (arrived != static_cast<ssize_t>(sizeof failure))
        fail_system("reading the child's report");
    fail_system("starting " + executable + ": cannot " + SETUP_STEPS[failure.step], failure.error);
}

Launch launch_for(const ChildProcess& child, StandardStreams streams, int controlling_terminal)
{
    return Launch{executable_path(child),
                  TextVector(child.arguments),
                  environment_for(child),
                  child.working_directory.empty() ? nullptr : child.working_directory.c_str(),
                  streams,
                  controlling_terminal,
                  child.file_size_limit,
                  child.without_permission_override,
                  child.user};
}

// The descriptor the child's standard input is made from, or -1 for none; input is the pipe
// when one is needed. The pipe's write end stays open only for input held open.
int open_input(const StandardInput& wanted, int terminal, Pipe& input)
{
    switch (wanted.kind) {
    case StandardInput::Kind::CLOSED:
        return -1;
    case StandardInput::Kind::NULL_DEVICE:
        input.read_end = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (input.read_end < 0)
            fail_system("cannot open /dev/null");
        return input.read_end;
    case StandardInput::Kind::PIPED: {
        input.open();
        const std::string& bytes = wanted.bytes;
        fcntl(input.write_end, F_SETFL, O_NONBLOCK);
        if (!bytes.empty() && write(input.write_end, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            fail_system("the standard input does not fit a pipe");
        close_descriptor(input.write_end);
        return input.read_end;
    }
    case StandardInput::Kind::HELD_OPEN:
        input.open();
        return input.read_end;
    case StandardInput::Kind::TERMINAL:
        if (terminal < 0)
            throw std::invalid_argument("standard input from a terminal needs a terminal run");
        return terminal;
    }
    throw std::invalid_argument("unknown kind of standard input");
}

int poll_timeout_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, IDLE_POLL_MS));
}

// Appends what descriptor has now; false at its end.
bool take_available(int descriptor, std::string& into)
{
    char buffer[4096];
    const ssize_t arrived = read(descriptor, buffer, sizeof buffer);
    if (arrived > 0) {
        into.append(buffer, static_cast<size_t>(arrived));
        return true;
    }
    return arrived < 0 && (errno == EINTR || errno == EAGAIN);
}

// Takes all a non-blocking descriptor holds now.
void drain(int descriptor, std::string& into)
{
    char buffer[4096];
    for (;;) {
        const ssize_t arrived = read(descriptor, buffer, sizeof buffer);
        if (arrived > 0)
            into.append(buffer, static_cast<size_t>(arrived));
        else if (arrived == 0 || errno != EINTR)
            return;
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const ExitStatus& status)
{
    switch (status.way) {
    case ExitStatus::Way::EXITED:
        return stream << "exit status " << status.value;
    case ExitStatus::Way::KILLED:
        return stream << "killed by signal " << status.value << " (" << strsignal(status.value) << ")";
    case ExitStatus::Way::TIMED_OUT:
        return stream << "still running at the time limit, killed by the test";
    }
    return stream << "unknown way to end";
}

ChildOutcome run_child(const ChildProcess& child)
{
    keep_standard_descriptors_open();
    const Clock::time_point deadline = Clock::now() + child.time_limit;
    Pipe output;
    Pipe errors;
    Pipe input;
    output.open();
    errors.open();
    const int input_descriptor = open_input(child.input, -1, input);
    const Launch launch = launch_for(child, {input_descriptor, output.write_end, errors.write_end}, -1);
    Forked forked = fork_child(launch);
    confirm_started(forked.report, launch.executable, forked.child);
    const pid_t started = forked.child;
    close_descriptor(output.write_end);
    close_descriptor(errors.write_end);
    close_descriptor(input.read_end);

    ChildOutcome outcome{ExitStatus::exited(-1), {}, {}};
    bool output_open = true;
    bool errors_open = true;
    while ((output_open || errors_open) && Clock::now() < deadline) {
        pollfd descriptors[2] = {{output_open ? output.read_end : -1, POLLIN, 0},
                                 {errors_open ? errors.read_end : -1, POLLIN, 0}};
        if (poll(descriptors, 2, poll_timeout_ms(deadline)) < 0 && errno != EINTR)
            fail_system("poll");
        if (output_open && descriptors[0].revents != 0)
            output_open = take_available(output.read_end, outcome.standard_output);
        if (errors_open && descriptors[1].revents != 0)
            errors_open = take_available(errors.read_end, outcome.standard_error);
    }
    for (;;) {
        if (const auto status = poll_exit(started)) {
            outcome.status = *status;
            return outcome;
        }
        if (Clock::now() >= deadline) {
            outcome.status = kill_and_reap(started);
            return outcome;
        }
        poll(nullptr, 0, poll_timeout_ms(deadline));
    }
}

TerminalRun::TerminalRun(const ChildProcess& child) : time_limit_(child.time_limit)
{
    keep_standard_descriptors_open();
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        fail_system("openpty");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // A terminal as a user has it: line editing, echo, and signal keys.
    termios settings = attributes();
    settings.c_lflag |= ECHO | ICANON | ISIG;
    if (tcsetattr(slave_, TCSANOW, &settings) != 0)
        fail_system("tcsetattr");

    Pipe input;
    const int input_descriptor = open_input(child.input, slave_, input);
    const Launch launch = launch_for(child, {input_descriptor, slave_, slave_}, slave_);
    // Not waiting for the exec here lets the test look at the terminal before the program can
    // change it; a failure to start is found once the child has ended.
    const Forked forked = fork_child(launch);
    child_ = forked.child;
    report_ = forked.report;
    executable_ = launch.executable;
    held_input_ = input.write_end;
    input.write_end = -1;
}

TerminalRun::~TerminalRun()
{
    if (child_ > 0)
        kill_and_reap(child_);
    close_descriptor(report_);
    close_descriptor(held_input_);
    close_descriptor(master_);
    close_descriptor(slave_);
}

termios TerminalRun::attributes() const
{
    termios settings{};
    if (tcgetattr(slave_, &settings) != 0)
        fail_system("tcgetattr");
    return settings;
}

void TerminalRun::take_output()
{
    drain(master_, output_);
}

bool TerminalRun::wait_until_cleared(tcflag_t local_flags)
{
    return wait_until([&] { return (attributes().c_lflag & local_flags) == 0; });
}

bool TerminalRun::wait_until(const std::function<bool()>& condition, int served_descriptor,
                             const std::function<void()>& serve)
{
    const Clock::time_point deadline = Clock::now() + time_limit_;
    while (child_ > 0 && Clock::now() < deadline) {
        if (condition())
            return true;
        if ((ended_ = poll_exit(child_))) {
            child_ = -1;
            confirm_started(report_, executable_);
            return false;
        }
        pollfd descriptors[2] = {{master_, POLLIN, 0}, {served_descriptor, POLLIN, 0}};
        poll(descriptors, 2, poll_timeout_ms(deadline));
        take_output();
        if (serve)
            serve();
    }
    return false;
}

void TerminalRun::type(const std::string& keys)
{
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        fail_system("typing on the terminal");
}

ExitStatus TerminalRun::wait_for_exit(int served_descriptor, const std::function<void()>& serve)
{
    const Clock::time_point deadline = Clock::now() + time_limit_;
    if (ended_)
        return *ended_;
    for (;;) {
        if (const auto status = poll_exit(child_)) {
            child_ = -1;
            confirm_started(report_, executable_);
            take_output();
            if (serve)
                serve();
            return *status;
        }
        if (Clock::now() >= deadline) {
            const ExitStatus status = kill_and_reap(child_);
            child_ = -1;
            return status;
        }
        pollfd descriptors[2] = {{master_, POLLIN, 0}, {served_descriptor, POLLIN, 0}};
        poll(descriptors, 2, poll_timeout_ms(deadline));
        take_output();
        if (serve)
            serve();
    }
}

ChildOutcome run_on_terminal(const ChildProcess& child)
{
    TerminalRun terminal(child);
    const ExitStatus status = terminal.wait_for_exit();
    return {status, terminal.output(), {}};
}

}  // namespace test_support
