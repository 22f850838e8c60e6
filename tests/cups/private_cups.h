#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_directory.h"

// CUPS as a desktop runs it, but of the test's own: a cupsd in the foreground whose
// configuration, spool, cache, state and logs all lie in a scratch folder, listening on a free
// port of the loopback address only, and the standard clients (lp, lpadmin, lpstat) pointed at
// it. It never meets the system's cupsd or its files, and it stops, bounded in time, when the
// test ends.

namespace cups_tests {

// What cupsd says of a job: job-state, job-state-reasons and job-printer-state-message, each
// as ippAttributeString shows it.
using JobAttributes = std::map<std::string, std::string>;

class PrivateCups {
public:
    PrivateCups();
    ~PrivateCups();
    PrivateCups(const PrivateCups&) = delete;
    PrivateCups& operator=(const PrivateCups&) = delete;

    int port() const { return port_; }
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

    // One of CUPS's clients (lp, lpadmin, lpstat, lpoptions) talking to this cupsd: -h and the server go
    // right after the program's name.
    test_support::ChildOutcome client(const std::string& program, std::vector<std::string> arguments) const;

    // A driverless queue for an IPP Everywhere printer, its PPD made by cupsd from the printer's
    // own attributes; waits until the queue has it. Fails the test if lpadmin refuses.
    void add_driverless_queue(const std::string& queue, const std::string& printer_uri) const;

    // Prints a file with lp and its options (-n 2, say) and returns the job's id; 0, with a test
    // failure saying what lp said, when it is refused.
    int print(const std::string& queue, const std::string& path, std::vector<std::string> options = {}) const;

    // Waits until `lpstat -W completed` lists the job; false if it never does within seconds.
    bool wait_until_listed_as_completed(const std::string& queue, int job_id, int seconds) const;

    // The job's state, its reasons and its message, through an IPP request to cupsd.
    JobAttributes job_attributes(int job_id) const;

    // cupsd's log lines about the job, to say why a job did not complete.
    std::string job_log(int job_id) const;

private:
    void write_configuration() const;
    void start();
    void stop();
    bool running();

    test_support::ScratchDirectory scratch_;
    int port_ = 0;
    pid_t cupsd_ = -1;
};

}  // namespace cups_tests
