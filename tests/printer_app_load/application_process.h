#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_directory.h"

// The printer application as a service runs it: one process on a loopback port with its state
// and spool directories, which the test can stop with a signal and start again on the same
// directories, port and name, and whose memory it can read while it serves.

namespace printer_app_load {

// A process's memory and threads as the kernel counts them (/proc/PID/status), in KiB.
struct ProcessMemory {
    long resident = 0;       // VmRSS
    long peak_resident = 0;  // VmHWM
    long threads = 0;
};

class ApplicationProcess {
public:
    // environment: changes to what the server finds, besides its HOME and TMPDIR.
    explicit ApplicationProcess(std::vector<test_support::EnvironmentChange> environment = {});
    // Stops the server (shutdown, then SIGKILL if it outlives its time) and removes what PAPPL
    // keeps for the program's name outside the scratch directory.
    ~ApplicationProcess();
    ApplicationProcess(const ApplicationProcess&) = delete;
    ApplicationProcess& operator=(const ApplicationProcess&) = delete;

    // Starts the server and waits until it serves; a server already running is an error.
    void start();
    struct Ending {
        test_support::ExitStatus status;
        std::chrono::milliseconds took;
    };
    // Sends the signal and waits up to limit for the process to end; killed if it does not
    // (then the status says TIMED_OUT).
    Ending stop_with(int signal, std::chrono::seconds limit);
    bool running() const;
    // How the server ended, once it has; "running" while it runs.
    std::string fate() const;

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    const test_support::ScratchDirectory& scratch() const { return scratch_; }
    // Where the server keeps its printers as root (PAPPL's path for the program's name).
    std::string state_file() const { return "/var/lib/" + name_ + ".state"; }
    std::string spool_directory() const { return scratch_ / "spool"; }
    ProcessMemory memory() const;
    // What the server wrote on its standard output and error, every run of it.
    std::string output() const;
    // The most files the server may open (RLIMIT_NOFILE as the process has it now).
    long open_file_limit() const;

    std::string printer_uri(const std::string& printer) const
    {
        return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print/" + printer;
    }
    // A sub-command of the program's own command line, as a user types it.
    test_support::ChildOutcome run(const std::vector<std::string>& arguments) const;
    // Adds a printer of the voltena driver; fails the test if it cannot.
    void add_printer(const std::string& printer, const std::string& device_uri) const;

    // Where the program's own clients find the server (as root, /run/NAME.sock).
    std::string local_socket() const;

private:
    void remove_outside_state() const;

    test_support::ScratchDirectory scratch_;
    std::vector<test_support::EnvironmentChange> environment_;
    std::string name_;
    std::string program_;
    int port_ = 0;
    pid_t pid_ = -1;
    mutable std::optional<test_support::ExitStatus> ended_;
};

}  // namespace printer_app_load
