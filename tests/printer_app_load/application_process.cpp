/*
 * Runs the printer application as a forked child on a loopback port and follows it through start,
 * stop and restart. The constructor fixes the name, program link and port, then calls start(),
 * which forks, executes the server and polls until both its port and its local socket are there.
 * The process id and the recorded ending are the shared state: running() collects the child's exit
 * status, and start(), stop_with(), fate() and the destructor rely on what it stored. The server
 * and the sub-commands get the same HOME and TMPDIR, so that they agree on where the local socket
 * is.
 */
#include "tests/printer_app_load/application_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/printer_app/application_server.h"

namespace printer_app_load {

namespace {

using Clock = std::chrono::steady_clock;

// A completed connect is enough: no request is sent, and the connection is closed at once.
bool accepts_connections(int port)
{
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(descriptor);
    return connected;
}

// The value of a "Name:   value kB" line of /proc/PID/status.
long status_value(const std::string& status, const std::string& name)
{
    // The leading newline ties the match to the start of a line. The 2 added to the name's length
    // skips that newline and the colon: for VmRSS the number is read from 7 characters past the
    // match, and atol passes over the blanks and stops before the unit. A missing line gives 0.
    const size_t at = status.find("\n" + name + ":");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + name.size() + 2);
}

}  // namespace

// Members are initialised in the order the class declares them, which this list needs: the name is
// cut from the scratch path after its last hyphen, and the link is made under that name. A path
// ending in -Ab12 gives voltena-load-test-Ab12.
ApplicationProcess::ApplicationProcess(std::vector<test_support::EnvironmentChange> environment)
    // A name of the test's own, so that the state file and local socket PAPPL keeps for it as
    // root meet no installed instance and no other test.
    : environment_(std::move(environment)), name_("voltena-load-test-" + scratch_.path().substr(scratch_.path().rfind('-') + 1)),
      program_(scratch_.symbolic_link(name_, PRINTER_APP_PROGRAM)),
      port_(printer_app_tests::free_loopback_port())
{
    start();
}

ApplicationProcess::~ApplicationProcess()
{
    if (running()) {
        test_support::ChildProcess shutdown{.executable = program_, .arguments = {program_, "shutdown"}};
        shutdown.set_variable("HOME", scratch_.path());
        shutdown.set_variable("TMPDIR", scratch_.path());
        shutdown.time_limit = std::chrono::seconds(10);
        test_support::run_child(shutdown);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (running() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (running()) {
            // SIGKILL cannot be caught, so the blocking wait ends soon; it also reaps the child
            // before its files are removed.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            ADD_FAILURE() << "the server did not shut down in time";
        }
    }
    // Comes last, when no server is left that could write these files again.
    remove_outside_state();
}

void ApplicationProcess::start()
{
    if (running())
        throw std::logic_error("the server is running already");
    const std::vector<std::string> arguments = {
        program_, "server", "-o", "server-port=" + std::to_string(port_), "-o", "listen-hostname=127.0.0.1",
        "-o", "spool-directory=" + spool_directory(), "-o", "log-file=" + scratch_ / "server.log",
        "-o", "log-level=info"};
    // Must come before the wait below: with an old ending still stored, running() would say false
    // and a restart would throw at once.
    ended_.reset();
    // A server that was killed leaves its local socket behind, which the wait below would take
    // for the new server's: the new one listens there only after it has loaded its state.
    unlink(local_socket().c_str());
    pid_ = fork();
    // The kernel sends this signal when the thread that forked ends, not just the whole process,
    // so start() belongs on a thread that outlives the server.
    if (pid_ == 0) {
        // A test that is killed takes its server with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setenv("HOME", scratch_.path().c_str(), 1);
        setenv("TMPDIR", scratch_.path().c_str(), 1);
        // Applied after HOME and TMPDIR, so a change naming either of them wins; a change without
        // a value removes the variable.
        for (const test_support::EnvironmentChange& change : environment_) {
            if (change.value)
                setenv(change.name.c_str(), change.value->c_str(), 1);
            else
                unsetenv(change.name.c_str());
        }
        // Opened for appending, so that a restart adds to the output of earlier runs.
        const int output = open((scratch_ / "server.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(output, 1);
        dup2(output, 2);
        // An ignored signal stays ignored across exec, so the defaults are put back for the server
        // to begin with.
        for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
            std::signal(signal, SIG_DFL);
        // The pointers borrow from the strings in arguments, which stay alive until exec replaces
        // the process; execv needs the closing null.
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program_.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied
        // from the test, and the parent's loop sees the child gone and throws without waiting out
        // its 20 s.
        _exit(127);
    }
    // The program's own clients find the server through its local socket.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!accepts_connections(port_) || !test_support::file_exists(local_socket())) {
        if (!running() || Clock::now() > deadline)
            throw std::runtime_error("the application did not start serving on port " + std::to_string(port_));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// The time taken is as fine as the 20 ms poll. After a forced kill the child is reaped here and
// the ending stored by hand, so running() does not wait for it again and start() can follow.
ApplicationProcess::Ending ApplicationProcess::stop_with(int signal, std::chrono::seconds limit)
{
    const auto start = Clock::now();
    kill(pid_, signal);
    while (running()) {
        if (Clock::now() - start > limit) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            ended_ = test_support::ExitStatus::timed_out();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {ended_.value_or(test_support::ExitStatus::timed_out()),
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

namespace {

// The signal case is tested first because an exit code means something only for a process that
// exited by itself.
test_support::ExitStatus status_of(int status)
{
    if (WIFSIGNALED(status))
        return test_support::ExitStatus::killed_by(WTERMSIG(status));
    return test_support::ExitStatus::exited(WEXITSTATUS(status));
}

}  // namespace

// The kernel hands out a child's status once, so the first call that finds it ended stores it, and
// later calls answer from there. That is why a const method changes ended_.
bool ApplicationProcess::running() const
{
    if (pid_ <= 0 || ended_)
        return false;
    int status = 0;
    // With WNOHANG, 0 means the child is there and has not ended.
    if (waitpid(pid_, &status, WNOHANG) == 0)
        return true;
    ended_ = status_of(status);
    return false;
}

std::string ApplicationProcess::fate() const
{
    if (running())
        return "running";
    std::ostringstream text;
    if (ended_)
        text << *ended_;
    else
        text << "never started";
    return text.str();
}

std::string ApplicationProcess::output() const
{
    std::ifstream file(scratch_ / "server.out");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

ProcessMemory ApplicationProcess::memory() const
{
    std::ifstream file("/proc/" + std::to_string(pid_) + "/status");
    std::stringstream text;
    // The added newline lets the search in status_value() match the first line too. Once the
    // process has been reaped the file is gone, and all three figures are 0.
    text << "\n" << file.rdbuf();
    const std::string status = text.str();
    return {status_value(status, "VmRSS"), status_value(status, "VmHWM"), status_value(status, "Threads")};
}

long ApplicationProcess::open_file_limit() const
{
    std::ifstream file("/proc/" + std::to_string(pid_) + "/limits");
    std::string line;
    while (std::getline(file, line)) {
        // The soft limit is the first number after the label, so atol returns it and leaves the
        // hard limit unread; the word unlimited would give 0.
        if (line.starts_with("Max open files"))
            return std::atol(line.c_str() + std::string("Max open files").size());
    }
    return 0;
}

// For another user the socket lies in the scratch directory, given to the server as TMPDIR, with
// the user id after the name: id 1000 gives NAME1000.sock.
std::string ApplicationProcess::local_socket() const
{
    if (getuid() == 0)
        return "/run/" + name_ + ".sock";
    return scratch_ / (name_ + std::to_string(getuid()) + ".sock");
}

// Failures are ignored, since files may not exist; rmdir removes the spool directory only if it is
// empty.
void ApplicationProcess::remove_outside_state() const
{
    for (const char* suffix : {"", ".lock", ".new", ".fifo"})
        unlink(("/var/lib/" + name_ + ".state" + suffix).c_str());
    unlink(local_socket().c_str());
    rmdir(("/var/spool/" + name_).c_str());
}

test_support::ChildOutcome ApplicationProcess::run(const std::vector<std::string>& arguments) const
{
    test_support::ChildProcess child{.executable = program_, .arguments = {program_}};
    child.arguments.insert(child.arguments.end(), arguments.begin(), arguments.end());
    child.set_variable("HOME", scratch_.path());
    child.set_variable("TMPDIR", scratch_.path());
    child.time_limit = std::chrono::seconds(60);
    return test_support::run_child(child);
}

// A failed ASSERT returns from this method only, so the caller's test goes on unless it checks for
// the failure.
void ApplicationProcess::add_printer(const std::string& printer, const std::string& device_uri) const
{
    const test_support::ChildOutcome added = run({"add", "-d", printer, "-m", "voltena", "-v", device_uri});
    ASSERT_EQ(added.status, test_support::ExitStatus::exited(0)) << added.standard_error;
}

}  // namespace printer_app_load
