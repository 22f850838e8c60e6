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
    using Kind = Step::Kind;
    if (machine == Machine::PC98) {
        status_port_ = 0x42;
        ready_mask_ = 0x04;
        const Step steps[] = {{Kind::OUT, 0x40, -1},   {Kind::OUT, 0x5F, 0},    {Kind::OUT, 0x5F, 0},
                              {Kind::OUT, 0x5F, 0},    {Kind::OUT, 0x46, 0x0E}, {Kind::OUT, 0x5F, 0},
                              {Kind::OUT, 0x5F, 0},    {Kind::OUT, 0x5F, 0},    {Kind::OUT, 0x46, 0x0F}};
        step_count_ = 9;
        for (int i = 0; i < step_count_; ++i)
            steps_[i] = steps[i];
    } else {
        status_port_ = static_cast<uint16_t>(parallel_base + 1);
        ready_mask_ = 0x80;
        const uint16_t control = static_cast<uint16_t>(parallel_base + 2);
        const Step steps[] = {{Kind::OUT, parallel_base, -1}, {Kind::WAIT, 0, 300}, {Kind::OUT, control, 0x0D},
                              {Kind::WAIT, 0, 300},           {Kind::OUT, control, 0x0C}};
        step_count_ = 5;
        for (int i = 0; i < step_count_; ++i)
            steps_[i] = steps[i];
    }
}

void PortSequence::fail(const std::string& what)
{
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
    if ((value & ready_mask_) != 0)
        next_step_ = 0;
}

void PortSequence::expect(Step::Kind kind, uint16_t port, uint32_t value)
{
    ++events_;
    // Described only when it is wrong: this runs for every access of every printed byte.
    const auto seen = [&] {
        return kind == Step::Kind::OUT ? "write of " + hex(value) + " to port " + hex(port)
                                       : "BIOS wait of " + std::to_string(value) + " us";
    };
    if (next_step_ == -1) {
        fail(seen() + " before the printer was seen ready");
        return;
    }
    const Step& step = steps_[next_step_];
    if (step.kind != kind || (kind == Step::Kind::OUT && step.port != port) ||
        (step.value != -1 && static_cast<uint32_t>(step.value) != value)) {
        fail(seen() + " at step " + std::to_string(next_step_) + " of the handshake");
        return;
    }
    if (++next_step_ == step_count_) {
        next_step_ = -1;
        ++bytes_;
    }
}

void PortSequence::port_out(uint16_t port, uint8_t value)
{
    expect(Step::Kind::OUT, port, value);
}

void PortSequence::bios_wait(uint32_t microseconds)
{
    if (machine_ == Machine::PC98) {
        ++events_;
        fail("BIOS wait on the PC-98 path");
        return;
    }
    expect(Step::Kind::WAIT, 0, microseconds);
}

void PortSequence::finish()
{
    if (next_step_ != -1)
        fail("the run ended inside a byte's handshake");
}

}  // namespace dos_harness
