/*
 * Builds the expected port accesses for one byte as a plain list, without touching hardware;
 * THE_BYTE stands where the data goes. The PC-98 list has fixed ports and ignores parallel_base.
 */
#include "tests/support/port_handshake.h"

namespace test_support {

std::vector<HandshakeStep> byte_handshake(Machine machine, uint16_t parallel_base)
{
    using Kind = HandshakeStep::Kind;
    if (machine == Machine::PC98) {
        const HandshakeStep wait_port{Kind::PORT_OUT, 0x5F, 0};
        return {{Kind::AWAIT_READY, 0x42, 0x04},
                {Kind::PORT_OUT, 0x40, THE_BYTE},
                wait_port, wait_port, wait_port,
                {Kind::PORT_OUT, 0x46, 0x0E},
                wait_port, wait_port, wait_port,
                {Kind::PORT_OUT, 0x46, 0x0F}};
    }
    // Base 0x378 gives status 0x379 and control 0x37A; the sums are int, which the braces below
    // would refuse to narrow.
    const auto status = static_cast<uint16_t>(parallel_base + 1);
    const auto control = static_cast<uint16_t>(parallel_base + 2);
    return {{Kind::AWAIT_READY, status, 0x80},
            {Kind::PORT_OUT, parallel_base, THE_BYTE},
            {Kind::BIOS_WAIT, 0, 300},
            {Kind::PORT_OUT, control, 0x0D},
            {Kind::BIOS_WAIT, 0, 300},
            {Kind::PORT_OUT, control, 0x0C}};
}

}  // namespace test_support
