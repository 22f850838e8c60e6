#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "port/host/platform_port_io.h"

// A platform for running the job inside a test: the bitmap file is a byte vector, the console is
// two strings, keys arrive once the printer has taken a chosen number of bytes, and the machine is
// the host's virtual machine with its printer writing into a vector.
struct ScriptedKey {
    uint64_t after_printer_bytes;
    uint8_t code;
};

struct ScriptedPlatform {
    std::vector<uint8_t> file;
    bool file_exists = true;
    uint64_t seek_limit = UINT64_MAX;  // seeks beyond it are refused, as on a smaller file system
    size_t file_position = 0;
    bool file_open = false;
    int raw_reads = 0;

    std::string output;
    std::string error;
    std::deque<ScriptedKey> keys;
    std::vector<uint8_t> printed;
};

extern ScriptedPlatform g_scripted;

// Fresh platform state and a fresh machine for the next case.
void reset_scripted_platform();
