#pragma once

#include <cups/ipp.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_directory.h"

// The application run as a user or a service runs it, a real server on a free loopback port with
// its own state and spool directories, which the test asks through the program's sub-commands and
// IPP requests, stops with a signal and starts again on the same directories, port and name; and
// a listener of the test's own standing in for a network print server. Both stop, bounded in
// time, when the test ends.

namespace printer_app_tests {

// A free TCP port of the loopback address, as the system hands one out.
int free_loopback_port();

// A listening socket on port of the loopback address (0: one the system chooses, told in
// bound_port) with the receive buffer and backlog asked for. Throws when the port is taken.
int loopback_listener(int port, int receive_buffer, int backlog, int& bound_port);

// A printer that never answers a connection: a loopback listener whose one-place backlog the
// test's own connections fill and that accepts nothing, so each further connection's opening is
// dropped and retried.
class UnansweringPrinter {
public:
    UnansweringPrinter();
    ~UnansweringPrinter();
    UnansweringPrinter(const UnansweringPrinter&) = delete;
    UnansweringPrinter& operator=(const UnansweringPrinter&) = delete;

    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// An AppSocket printer: takes connections on a loopback port and keeps each one's bytes.
class SocketPrinter {
public:
    explicit SocketPrinter(int port = 0);  // 0: a free port
    ~SocketPrinter();
    SocketPrinter(const SocketPrinter&) = delete;
    SocketPrinter& operator=(const SocketPrinter&) = delete;

    int port() const { return port_; }
    std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }

    // While paused nothing is read, so the sender's writes block once the buffers are full.
    void pause(bool paused) { read_limit_ = paused ? 0 : SIZE_MAX; }
    // Each connection is read up to this many bytes, then paused until pause(false).
    void pause_after(size_t bytes) { read_limit_ = bytes; }
    // Each connection is closed after this many bytes, as a printer that is switched off.
    void hang_up_after(size_t bytes) { hang_up_after_ = bytes; }

    // The bytes of each connection that has ended, in order; waits until count have ended.
    std::vector<std::vector<uint8_t>> wait_for_jobs(size_t count, int seconds = 60);
    size_t bytes_received() const { return received_; }

private:
    void serve();

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> read_limit_{SIZE_MAX};
    std::atomic<size_t> hang_up_after_{SIZE_MAX};
    std::atomic<size_t> received_{0};
    mutable std::mutex lock_;
    std::vector<std::vector<uint8_t>> jobs_;
    std::thread thread_;
};

// One IPP answer, attributes by name, each value as ippAttributeString shows it.
struct IppAnswer {
    int status = 0;
    std::string status_text;
    std::map<std::string, std::string> attributes;
    std::string operator[](const std::string& name) const
    {
        const auto found = attributes.find(name);
        return found == attributes.end() ? std::string() : found->second;
    }
};

// The answer libcups gives for the request just made: its status, and every attribute of
// response (which it deletes) by name.
IppAnswer answer_of(ipp_t* response);

// The server option a test needs for a FIFO of its own as an lpdev: printer.
inline constexpr char FIFO_DEVICES[] = "fifo-devices=allowed";
// The server option for a log of events only, not of every request, for a server under load.
inline constexpr char QUIET_LOG[] = "log-level=info";

// A process's memory and threads as the kernel counts them (/proc/PID/status), in KiB.
struct ProcessMemory {
    long resident = 0;       // VmRSS
    long peak_resident = 0;  // VmHWM
    long threads = 0;
};

class ApplicationServer {
public:
    // The server takes connections on the loopback address, or on the one numeric address given;
    // server_options are more of its name=value options (FIFO_DEVICES, device-timeout=3, say),
    // which win over the harness's own (its log level, say); open_files, when not 0, is the
    // server's limit of open files (soft and hard) from its start, as a service manager sets it;
    // environment: changes to what the server finds, besides its HOME and TMPDIR.
    explicit ApplicationServer(std::string listen_address = "127.0.0.1", std::vector<std::string> server_options = {},
                               unsigned long open_files = 0,
                               std::vector<test_support::EnvironmentChange> environment = {});
    // Stops the server as stop() does.
    ~ApplicationServer();
    ApplicationServer(const ApplicationServer&) = delete;
    ApplicationServer& operator=(const ApplicationServer&) = delete;

    const test_support::ScratchDirectory& scratch() const { return scratch_; }
    int port() const { return port_; }
    std::string printer_uri(const std::string& printer = "photo") const
    {
        return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print/" + printer;
    }

    // A sub-command of the program's own command line, as a user types it.
    test_support::ChildOutcome run(const std::vector<std::string>& arguments) const;
    // The same typed by an unprivileged local user: nobody (65534) and nogroup (65534), no other
    // groups, its home and TMPDIR a folder of its own in the scratch directory.
    test_support::ChildOutcome run_as_nobody(const std::vector<std::string>& arguments) const;
    // Adds a printer of the voltena driver; fails the test if it cannot.
    void add_printer(const std::string& device_uri, const std::string& printer = "photo") const;
    // Submits a file with the program's own client and returns the job's id.
    int submit(const std::string& path, std::vector<std::string> options = {}, const std::string& printer = "photo") const;

    // A web page of the server's, as a browser gets it; empty if it is not there.
    std::string web_page(const std::string& path) const;

    // IPP requests of the test's own, through libcups.
    IppAnswer job_attributes(int job_id, const std::string& printer = "photo") const;
    // All of them; with a document format, as the printer says them for that format.
    IppAnswer printer_attributes(const std::string& printer = "photo", const std::string& document_format = "") const;
    // Print-Job of a file with a format and job attributes given as name=value (integer, range (2-3), keyword
    // or resolution values as ipptool writes them).
    IppAnswer print_job(const std::string& path, const std::string& format,
                        const std::vector<std::pair<std::string, std::string>>& attributes = {},
                        const std::string& printer = "photo") const;

    // Validate-Job: whether the printer would take a job of that format and those attributes.
    IppAnswer validate_job(const std::string& format,
                           const std::vector<std::pair<std::string, std::string>>& attributes,
                           const std::string& printer = "photo") const;

    // Waits until the job has ended (completed, cancelled or aborted); its last attributes.
    IppAnswer wait_for_job_end(int job_id, int seconds = 60, const std::string& printer = "photo") const;
    // Waits until the job's state is state (a keyword, "processing" say); false if it never is.
    bool wait_for_job_state(int job_id, const std::string& state, int seconds = 30,
                            const std::string& printer = "photo") const;
    // Waits until the printer's attribute name reads value ("printer-state" "stopped", say).
    bool wait_for_printer_attribute(const std::string& name, const std::string& value, int seconds = 30,
                                    const std::string& printer = "photo") const;
    bool running() const;
    // How the server ended, once it has; "running" while it runs.
    std::string fate() const;
    // The server's process, for reading its figures under /proc.
    pid_t process_id() const { return server_; }
    ProcessMemory memory() const;
    // The most files the server may open (RLIMIT_NOFILE as the process has it now).
    long open_file_limit() const;
    // What the server wrote on its standard output and error, every run of it.
    std::string output() const;

    // The program under the test's own name, and the local socket its sub-commands reach.
    const std::string& program() const { return program_; }
    std::string local_socket() const;
    // Where the server keeps its printers as root (PAPPL's path for the program's name).
    std::string state_file() const { return "/var/lib/" + name_ + ".state"; }
    std::string spool_directory() const { return scratch_ / "spool"; }

    // Starts the server again on the same directories, port and name, and waits until it serves;
    // a server still running is an error.
    void start();
    struct Ending {
        test_support::ExitStatus status;
        std::chrono::milliseconds took;
    };
    // Sends the signal and waits up to limit for the server to end; killed if it does not (then
    // the status says TIMED_OUT). The test has ended it: stop() no longer reports its end.
    Ending stop_with(int signal, std::chrono::seconds limit);
    // Shuts the server down (the shutdown sub-command, then SIGKILL if it outlives its time) and
    // removes what PAPPL keeps for the program's name outside the scratch directory; a server
    // that ended by itself fails the test with its output. Its program, scratch directory and
    // port stay for a server the test starts itself.
    void stop();

private:
    void remove_outside_state() const;

    test_support::ScratchDirectory scratch_;
    std::string listen_address_;
    std::vector<std::string> server_options_;
    unsigned long open_files_ = 0;
    std::vector<test_support::EnvironmentChange> environment_;
    std::string name_;
    std::string program_;
    int port_ = 0;
    pid_t server_ = -1;
    // How the server ended, once it has, and whether the test ended it.
    mutable std::optional<test_support::ExitStatus> ended_;
    bool ended_by_test_ = false;
};

// A server with one printer of the voltena driver, "photo", on a listener of the test's own, and
// the scratch folder's paths for documents; options and open_files as ApplicationServer takes them.
struct ServedPrinter {
    ApplicationServer server;
    SocketPrinter printer;
    explicit ServedPrinter(std::vector<std::string> options = {}, unsigned long open_files = 0)
        : server("127.0.0.1", std::move(options), open_files)
    {
        server.add_printer(printer.uri());
    }
    std::string path(const std::string& name) const { return server.scratch() / name; }
};

}  // namespace printer_app_tests
