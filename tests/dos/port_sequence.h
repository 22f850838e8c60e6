#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/port_handshake.h"

// Follows a run's port accesses and BIOS waits byte by byte and says where they first leave the
// handshake each machine's routine must perform for every byte (tests/support/port_handshake.h):
// the ready poll, then exactly the steps of the handshake. Nothing else may touch a port, and the
// PC-98 routine makes no BIOS wait.
namespace dos_harness {

using test_support::Machine;

class PortSequence {
public:
    PortSequence(Machine machine, uint16_t parallel_base);

    void port_in(uint16_t port, uint8_t value);
    void port_out(uint16_t port, uint8_t value);
    void bios_wait(uint32_t microseconds);
    // The run is over: it must not have stopped inside a byte's handshake.
    void finish();

    // Whether a read of port that returned value found the printer busy: the ready polls that
    // measurements leave out.
    bool reads_busy(uint16_t port, uint8_t value) const { return port == status_port_ && (value & ready_mask_) == 0; }

    const std::string& error() const { return error_; }
    uint64_t bytes_sent() const { return bytes_; }

private:
    using Step = test_support::HandshakeStep;

    void fail(const std::string& what);
    void expect(Step::Kind kind, uint16_t port, uint32_t value);

    Machine machine_;
    uint16_t status_port_;
    uint8_t ready_mask_;
    std::vector<Step> steps_;  // after the ready poll
    int next_step_ = -1;       // -1: polling the status for the next byte
    uint64_t bytes_ = 0;
    uint64_t events_ = 0;
    std::string error_;
};

}  // namespace dos_harness
