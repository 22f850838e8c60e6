#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs the built program as a child process, as a user would: its own argument 0, standard input
// from /dev/null, the printer named through the environment, both console streams captured.
namespace program_run {

struct Invocation {
    std::string program;                  // the executable to start
    std::vector<std::string> arguments;   // argument 0 first
    std::string printer_path;             // VOLTENA_PRINTER; empty leaves it unset
    // Drop the privilege to override file permissions, so that a read-only file stays read-only
    // for a child started by root.
    bool without_permission_override = false;
    uint64_t file_size_limit = 0;         // largest file the child may write, as ulimit -f; 0: none
    int time_limit_seconds = 120;         // a child still running then is killed and reported hung
};

struct Outcome {
    bool exited = false;       // ended through exit, not by a signal
    int status = -1;           // exit status when exited
    int signal_number = 0;     // the signal that ended it otherwise
    bool hung = false;         // killed at the time limit
    std::string output;
    std::string error;

    std::string describe() const;  // "status 2", "killed by signal 13", "hung"
};

Outcome run(const Invocation& invocation);

// Bytes of a whole file; empty when there is none.
std::vector<unsigned char> read_file(const std::string& path);
bool file_exists(const std::string& path);

// A fresh directory that is removed with everything in it when the object goes.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace program_run
