#pragma once

#include <cstdint>
#include <string>

// Follows a run's port accesses and BIOS waits byte by byte and says where they first leave the
// handshake each machine's routine must perform for every byte:
//
//   PC-98:  status 0x42 read until bit 2 is set; data to 0x40; three writes of 0 to the wait
//           port 0x5F; 0x0E to 0x46; three more wait-port writes; 0x0F to 0x46.
//   DOS/V:  status base+1 read until bit 7 is set; data to base; a 300 us BIOS wait; control
//           base+2 with the strobe set; a 300 us wait; control with the strobe clear.
//
// Nothing else may touch a port, and the PC-98 routine makes no BIOS wait.
namespace dos_harness {

enum class Machine { PC98, DOSV };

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
    struct Step {
        enum class Kind { OUT, WAIT } kind;
        uint16_t port;
        int value;  // -1: the byte being sent
    };

    void fail(const std::string& what);
    void expect(Step::Kind kind, uint16_t port, uint32_t value);

    Machine machine_;
    uint16_t status_port_;
    uint8_t ready_mask_;
    Step steps_[9];
    int step_count_;
    int next_step_ = -1;  // -1: polling the status for the next byte
    uint64_t bytes_ = 0;
    uint64_t events_ = 0;
    std::string error_;
};

}  // namespace dos_harness
