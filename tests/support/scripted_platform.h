#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/host/platform_port_io.h"

// A platform for running the job inside a test's own process: the bitmap file is a byte vector
// behind the raw file operations, the console is two strings, keys arrive once the printer has
// taken a chosen number of bytes, and the machine is the host's virtual machine with its printer
// writing into a vector. The job tests script it case by case; the fuzzer runs every input on it.
struct ScriptedKey {
    uint64_t after_printer_bytes;
    uint8_t code;
};

struct ScriptedPlatform {
    std::vector<uint8_t> file;
    bool file_exists = true;
    uint64_t seek_limit = UINT64_MAX;  // seeks beyond it are refused, as on a smaller file system
    size_t read_limit = SIZE_MAX;      // the most bytes one read hands out, as a pipe or slow device may
    uint64_t file_position = 0;
    bool file_open = false;
    int raw_reads = 0;
    std::string file_misuse;  // the first operation on the file while it was closed, or a second open

    std::string output;
    std::string error;
    std::deque<ScriptedKey> keys;
    std::vector<uint8_t> printed;  // what the printer handed over; complete after finish_scripted_job()
};

extern ScriptedPlatform g_scripted;

// Fresh platform state and a fresh machine for the next case.
void reset_scripted_platform();

// Hands the printer's last bytes over, once the job has returned.
void finish_scripted_job();
