#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The job's platform inside one process: the bitmap is a block of memory behind the raw file
// operations, the console is two strings, no key is ever waiting, and the machine is the host's
// virtual machine with its printer collecting into memory.
namespace memory_platform {

// A fresh machine, console and file for the next job. The file holds size bytes from data (kept
// by the caller for the whole job) and hands out at most read_limit bytes per read, as a pipe or
// a slow device may.
void reset(const uint8_t* data, size_t size, size_t read_limit);

struct JobRecord {
    std::vector<uint8_t> printed;   // every byte the printer took, flushed
    std::string output;
    std::string error;
    uint64_t printer_bytes_taken;   // as the machine counted them
    uint64_t handshake_violations;
    bool file_left_open;
    std::string file_misuse;        // an operation on the file while it was closed, if any
};

// Hands the printer's last bytes over and reports what the job did.
JobRecord finish();

}  // namespace memory_platform
