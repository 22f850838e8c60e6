#include "tests/end_to_end/job_run.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace end_to_end {

ChildProcess printing(const ScratchDirectory& scratch, std::vector<std::string> arguments)
{
    ChildProcess child{.executable = VOLTENA_PROGRAM,
                       .arguments = {"voltena"},
                       .working_directory = scratch.path(),
                       .input = StandardInput::piped("")};
    child.arguments.insert(child.arguments.end(), arguments.begin(), arguments.end());
    child.set_variable(PRINTER_VARIABLE, printer_path(scratch));
    return child;
}

std::string printer_path(const ScratchDirectory& scratch)
{
    return scratch / "printer.prn";
}

PrinterFifo::PrinterFifo(std::string path) : path_(std::move(path))
{
    if (mkfifo(path_.c_str(), 0600) != 0)
        throw std::system_error(errno, std::generic_category(), "mkfifo " + path_);
    // Open for reading and writing: the open does not wait for a writer, and the FIFO never
    // reports an end while the program opens and closes its side.
    descriptor_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (descriptor_ < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path_);
    // The smallest buffer the system allows, so the program blocks early in its job.
    fcntl(descriptor_, F_SETPIPE_SZ, 4096);
}

PrinterFifo::~PrinterFifo()
{
    if (descriptor_ >= 0)
        close(descriptor_);
}

void PrinterFifo::drain()
{
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t arrived = read(descriptor_, buffer, sizeof buffer);
        if (arrived > 0)
            received_.insert(received_.end(), buffer, buffer + arrived);
        else if (arrived == 0 || errno != EINTR)
            return;
    }
}

}  // namespace end_to_end
