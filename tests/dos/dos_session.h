#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/dos/emulated_cpu.h"

// VOLTENA.COM run as DOS runs it: loaded at offset 0x100 of a segment behind a program segment
// prefix with its command tail and an environment block that ends with the program's path, with
// exactly the DOS and BIOS functions the program uses served, and its IN and OUT instructions
// wired to the same virtual machine as the host build's, printer and handshake checks included.
//
// The session fails a run that raises any other interrupt, causes a processor exception, never
// exits, writes anywhere but its own image, data and stack (the program segment prefix, the
// interrupt table, the BIOS data area, the environment and all other memory are compared after
// the run), reads into memory outside its segment or reads a key when none is waiting.
namespace dos_harness {

struct DosFile {
    std::string name;  // as the program names it; DOS matches names without regard to case
    std::vector<uint8_t> bytes;
};

// A key that becomes waiting once the printer has taken this many bytes.
struct QueuedKey {
    uint64_t after_printer_bytes;
    uint8_t code;
};

struct DosJob {
    std::string program_path = "C:\\VOLTENA.COM";  // argument 0, as DOS 3 and later record it
    std::string command_tail{};                     // what followed the name, blanks included
    std::vector<DosFile> files{};
    std::vector<QueuedKey> keys{};
    uint8_t dos_major_version = 5;
    uint16_t bios_parallel_port = 0x378;  // the BIOS data area's word at 0040:0008
    uint16_t initial_sp = 0xFFFE;         // lower when DOS has less than 64 KiB to give
    uint64_t instruction_limit = 400'000'000;
};

struct DosOutcome {
    std::string failure;  // empty when the run met every guard
    int exit_status = -1; // -1: the program did not exit
    std::string standard_output;
    std::string standard_error;
    std::vector<uint8_t> printer;
    uint64_t handshake_violations = 0;
    std::string port_sequence_error;  // empty when every byte went through its handshake
    bool file_left_open = false;

    // Filled when the run is measured.
    uint64_t instructions = 0;
    uint64_t instructions_polling = 0;  // spent in status reads that found the printer busy
};

// The program image, as built beside the tests.
std::vector<uint8_t> voltena_com_image();

DosOutcome run_dos_program(EmulatedCpu& cpu, const std::vector<uint8_t>& image, const DosJob& job,
                           bool measure = false);

}  // namespace dos_harness
