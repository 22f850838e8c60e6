/*
 * Starts a program in a forked child and gathers its console output and the way it ended into an
 * Outcome. The argument and environment arrays are built before the fork, the child then sets up
 * its streams, signals, limits and capabilities and executes the program, and the parent reads
 * both pipes until they end or the time limit passes, and then reaps the child. A few file helpers
 * and a self-removing directory stand beside it.
 */
#include "tests/corpus/program_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <linux/capability.h>

extern char** environ;

namespace program_run {

namespace {

constexpr char PRINTER_VARIABLE[] = "VOLTENA_PRINTER=";
// A child that cannot be set up exits with this status, so run() returns an ordinary Outcome
// instead of throwing; once standard error is connected, the reason is in Outcome::error.
constexpr int CHILD_SETUP_FAILED = 127;

[[noreturn]] void fail_setup(const char* what)
{
    // Only async-signal-safe calls between fork and exec.
    const char prefix[] = "program_run: ";
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, prefix, sizeof prefix - 1);
    ignored = write(STDERR_FILENO, what, strlen(what));
    ignored = write(STDERR_FILENO, "\n", 1);
    // Unlike exit, _exit does not flush the stdio buffers copied from the parent at the fork, so
    // pending output is not written twice.
    _exit(CHILD_SETUP_FAILED);
}

// Root opens any file for writing through these capabilities. Dropped from the bounding set,
// they are not granted again when the program is executed, though it still runs as root.
void drop_permission_override()
{
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        if (prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1 &&
            prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            fail_setup("cannot drop the permission override capabilities");
    }
}

std::vector<std::string> child_environment(const Invocation& invocation)
{
    std::vector<std::string> variables;
    // An inherited printer setting is left out, so the child sees the one from the invocation or
    // none. The comparison takes in the equals sign but not the terminating null, so a longer name
    // such as VOLTENA_PRINTERS= is kept.
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (strncmp(*variable, PRINTER_VARIABLE, sizeof PRINTER_VARIABLE - 1) != 0)
            variables.emplace_back(*variable);
    if (!invocation.printer_path.empty())
        variables.push_back(PRINTER_VARIABLE + invocation.printer_path);
    return variables;
}

// The pointers lead into the strings of texts, which must therefore outlive them and stay
// unchanged; the closing null is how execve finds the end.
std::vector<char*> pointers_to(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

double seconds_now()
{
    // The monotonic clock does not jump when the system's time is set, so a deadline computed from
    // it holds.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

std::string Outcome::describe() const
{
    // Tested first because a child killed at the time limit normally also carries a signal number,
    // 9, and would otherwise be described by that.
    if (hung)
        return "hung";
    if (exited)
        return "status " + std::to_string(status);
    return "killed by signal " + std::to_string(signal_number) + " (" + strsignal(signal_number) + ")";
}

Outcome run(const Invocation& invocation)
{
    std::vector<std::string> arguments = invocation.arguments;
    std::vector<std::string> environment = child_environment(invocation);
    std::vector<char*> argument_pointers = pointers_to(arguments);
    std::vector<char*> environment_pointers = pointers_to(environment);

    int output_pipe[2];
    int error_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the program; the copies dup2 makes do not
    // inherit the flag and stay open.
    if (pipe2(output_pipe, O_CLOEXEC) != 0 || pipe2(error_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make pipes for the child");

    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("cannot fork");
    if (child == 0) {
        const int no_input = open("/dev/null", O_RDONLY);
        if (no_input < 0 || dup2(no_input, STDIN_FILENO) < 0 || dup2(output_pipe[1], STDOUT_FILENO) < 0 ||
            dup2(error_pipe[1], STDERR_FILENO) < 0)
            fail_setup("cannot connect the standard streams");
        // The test process may ignore these; the program must deal with them on its own.
        signal(SIGPIPE, SIG_DFL);
        // An ignored signal stays ignored across execve, and writing past the file size limit
        // raises this one.
        signal(SIGXFSZ, SIG_DFL);
        if (invocation.file_size_limit != 0) {
            const rlimit limit{invocation.file_size_limit, invocation.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                fail_setup("cannot limit the file size");
        }
        if (invocation.without_permission_override && geteuid() == 0)
            drop_permission_override();
        execve(invocation.program.c_str(), argument_pointers.data(), environment_pointers.data());
        fail_setup("cannot execute the program");
    }
    // While the parent held these write ends, its reads would not reach end of file and the loop
    // below would run to the deadline.
    close(output_pipe[1]);
    close(error_pipe[1]);

    Outcome outcome;
    pollfd streams[2] = {{output_pipe[0], POLLIN, 0}, {error_pipe[0], POLLIN, 0}};
    std::string* const texts[2] = {&outcome.output, &outcome.error};
    const double deadline = seconds_now() + invocation.time_limit_seconds;
    int open_streams = 2;
    while (open_streams > 0) {
        // Worked out anew on each pass, so a child that keeps printing does not gain time.
        const double left = deadline - seconds_now();
        if (left <= 0) {
            outcome.hung = true;
            kill(child, SIGKILL);
            break;
        }
        // The added millisecond rounds up: 0.0004 s left becomes 1 ms rather than 0, which would
        // make the loop spin until the deadline.
        const int ready = poll(streams, 2, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error("cannot poll the child's streams");
        for (int i = 0; i < 2 && ready > 0; ++i) {
            // A closed write end shows up as POLLHUP even though only POLLIN was asked for, so any
            // event leads to a read, which returns what is left and then 0.
            if (streams[i].fd < 0 || streams[i].revents == 0)
                continue;
            char block[4096];
            const ssize_t arrived = read(streams[i].fd, block, sizeof block);
            if (arrived > 0) {
                texts[i]->append(block, static_cast<size_t>(arrived));
            } else if (arrived == 0 || errno != EINTR) {
                close(streams[i].fd);
                // poll passes over negative descriptors, so the other stream can go on alone.
                streams[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (const pollfd& stream : streams)
        if (stream.fd >= 0)
            close(stream.fd);

    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    outcome.exited = WIFEXITED(wait_status);
    // A program ending with exit(2) gives status 2 and signal 0; one killed by SIGKILL gives
    // status -1 and signal 9.
    outcome.status = outcome.exited ? WEXITSTATUS(wait_status) : -1;
    outcome.signal_number = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    return outcome;
}

std::vector<unsigned char> read_file(const std::string& path)
{
    // Stream buffer iterators take the bytes unformatted, white space included; on a file that did
    // not open they are at the end at once.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool file_exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

TemporaryDirectory::TemporaryDirectory()
{
    // mkdtemp replaces the six X's in place, so it needs a writable string, which afterwards holds
    // the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "voltena-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary directory");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory()
{
    // With an error code, a failed removal is not thrown out of the destructor, which would end
    // the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace program_run
