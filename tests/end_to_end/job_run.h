#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_directory.h"

// The built program started as the end-to-end tests start it, and a printer that stalls.

namespace end_to_end {

using test_support::ChildOutcome;
using test_support::ChildProcess;
using test_support::ExitStatus;
using test_support::file_exists;
using test_support::read_file;
using test_support::run_child;
using test_support::ScratchDirectory;
using test_support::StandardInput;
using test_support::TerminalRun;

inline constexpr char PRINTER_VARIABLE[] = "VOLTENA_PRINTER";

// The built program as "voltena" with these arguments, in the scratch directory, standard input
// an empty pipe; the printer's stream goes to printer_path(scratch).
ChildProcess printing(const ScratchDirectory& scratch, std::vector<std::string> arguments);
std::string printer_path(const ScratchDirectory& scratch);

// A FIFO to stand in for a printer that stops taking bytes: the test holds it open for reading
// but takes bytes only when told, so a writer blocks once the FIFO's small buffer is full.
class PrinterFifo {
public:
    explicit PrinterFifo(std::string path);
    ~PrinterFifo();
    PrinterFifo(const PrinterFifo&) = delete;
    PrinterFifo& operator=(const PrinterFifo&) = delete;

    const std::string& path() const { return path_; }
    int descriptor() const { return descriptor_; }
    // Takes whatever the FIFO holds now, without waiting.
    void drain();
    const std::vector<uint8_t>& received() const { return received_; }

private:
    std::string path_;
    int descriptor_ = -1;
    std::vector<uint8_t> received_;
};

}  // namespace end_to_end
