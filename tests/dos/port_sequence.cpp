/*
 * Checks a stream of port accesses and BIOS waits against one byte's handshake, as a state machine
 * over next_step_. A status read with a ready bit set moves it from -1 to 0, each matching write
 * or wait advances it, and passing the last step counts a byte and returns it to -1. A mismatch is
 * recorded and leaves the state where it was.
 */
#include "tests/dos/port_sequence.h"

#include <cstdio>

namespace dos_harness {
namespace {

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

}  // namespace

PortSequence::PortSequence(Machine machine, uint16_t parallel_base) : machine_(machine)
{
    steps_ = test_support::byte_handshake(machine, parallel_base);
    // The list must not be empty: its front is the ready poll, whose value serves as the status
    // mask. Erasing it makes index 0 the first step after the poll.
    const Step ready_poll = steps_.front();
    steps_.erase(steps_.begin());
    status_port_ = ready_poll.port;
    ready_mask_ = static_cast<uint8_t>(ready_poll.value);
}

void PortSequence::fail(const std::string& what)
{
    // The first deviation is kept, since later ones may merely follow from it.
    if (error_.empty())
        error_ = "after " + std::to_string(bytes_) + " bytes (access " + std::to_string(events_) + "): " + what;
}

void PortSequence::port_in(uint16_t port, uint8_t value)
{
    ++events_;
    if (port != status_port_) {
        fail("read of port " + hex(port));
        return;
    }
    if (next_step_ != -1) {
        fail("status read inside a byte's handshake, at step " + std::to_string(next_step_));
        return;
    }
    // A busy read leaves the state at -1, so any number of polls may precede a byte.
    if ((value & ready_mask_) != 0)
        next_step_ = 0;
}

void PortSequence::expect(Step::Kind kind, uint16_t port, uint32_t value)
{
    ++events_;
    // Described only when it is wrong: this runs for every access of every printed byte.
    const auto seen = [&] {
        return kind == Step::Kind::PORT_OUT ? "write of " + hex(value) + " to port " + hex(port)
                                            : "BIOS wait of " + std::to_string(value) + " us";
    };
    if (next_step_ == -1) {
        fail(seen() + " before the printer was seen ready");
        return;
    }
    const Step& step = steps_[static_cast<size_t>(next_step_)];
    // THE_BYTE matches any value, because the printed data varies. A wait's port is not compared,
    // so bios_wait() can pass 0.
    if (step.kind != kind || (kind == Step::Kind::PORT_OUT && step.port != port) ||
        (step.value != test_support::THE_BYTE && static_cast<uint32_t>(step.value) != value)) {
        fail(seen() + " at step " + std::to_string(next_step_) + " of the handshake");
        return;
    }
    if (++next_step_ == static_cast<int>(steps_.size())) {
        next_step_ = -1;
        ++bytes_;
    }
}

void PortSequence::port_out(uint16_t port, uint8_t value)
{
    expect(Step::Kind::PORT_OUT, port, value);
}

void PortSequence::bios_wait(uint32_t microseconds)
{
    if (machine_ == Machine::PC98) {
        // expect() is not reached on this path, so the access is counted here to keep the number
        // in the error right.
        ++events_;
        fail("BIOS wait on the PC-98 path");
        return;
    }
    expect(Step::Kind::BIOS_WAIT, 0, microseconds);
}

void PortSequence::finish()
{
    if (next_step_ != -1)
        fail("the run ended inside a byte's handshake");
}

}  // namespace dos_harness
