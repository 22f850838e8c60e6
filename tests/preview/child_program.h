#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace preview_tests {

struct ProgramResult {
    int status = -1;  // the exit status, or -1 when the program did not exit by itself
    std::string output;
    std::string errors;
};

// Runs a program, by path or found on PATH, with arguments (argv[0] first), its standard input
// empty and the given variables added to the environment, and waits for it to end.
ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& environment = {});

// Runs a program as above, but with its standard output and error on a terminal of its own;
// returns what the terminal showed, and the exit status in status.
std::string run_on_terminal(const std::vector<std::string>& argv, int& status);

// A directory of its own for one test, removed with everything in it when the test ends.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<uint8_t> read_file(const std::string& path);

}  // namespace preview_tests
