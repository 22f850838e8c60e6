#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/expected_job.h"

// The handshake by which each machine's port routine hands the printer one byte, step by step:
//
//   PC-98:  status 0x42 read until bit 2 is set; the byte to 0x40; three writes of 0 to the
//           wait port 0x5F; 0x0E to 0x46 (strobe asserted); three more wait-port writes; 0x0F
//           to 0x46 (strobe released). No BIOS call.
//   DOS/V:  status base+1 read until bit 7 is set; the byte to base; a 300 us BIOS wait; 0x0D
//           to control base+2 (strobe asserted, printer running and selected, data lines
//           driven); a 300 us wait; 0x0C (the same, strobe released).
//
// The tests of the port routines expect it, the tests of the simulated machine drive it (and
// break it on purpose), and the DOS session checks every byte of a run against it.

namespace test_support {

struct HandshakeStep {
    enum class Kind {
        AWAIT_READY,  // read port until (value & mask) != 0: mask is the step's value
        PORT_OUT,     // write the step's value to port
        BIOS_WAIT,    // the BIOS timed wait of value microseconds
    };
    Kind kind;
    uint16_t port;  // 0 for a BIOS wait
    int value;      // THE_BYTE: the byte being sent

    bool operator==(const HandshakeStep&) const = default;
};

inline constexpr int THE_BYTE = -1;

// The first parallel port as the BIOS records it on a PC/AT.
inline constexpr uint16_t FIRST_PARALLEL_PORT = 0x378;

// One byte's handshake, the ready poll first. parallel_base: the DOS/V port's base address.
std::vector<HandshakeStep> byte_handshake(Machine machine, uint16_t parallel_base = FIRST_PARALLEL_PORT);

}  // namespace test_support
