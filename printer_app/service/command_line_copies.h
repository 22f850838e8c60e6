#pragma once

#include <string>
#include <vector>

namespace printer_app {

// Whether an option of PAPPL's main loop takes the next argument as its value, by its letter.
bool main_loop_option_takes_a_value(char option);

// PAPPL 1.3.1's main loop reads "-n COPIES" into an option named num-copies, which the request
// it sends never looks at: "submit -n 2" printed once. Its "-o copies=N" reaches the job. This
// is the command line to hand the main loop, each "-n N" written as "-o copies=N" once N is
// known to be a count of copies the printer takes; every other argument as it stands.
class CommandLineCopies {
public:
    // False, with a message on the standard error, for a count that is not one.
    bool read(int argc, char** argv);
    int argc() const { return static_cast<int>(arguments_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> arguments_;
    std::vector<char*> pointers_;
};

}  // namespace printer_app
