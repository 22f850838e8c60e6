#pragma once

#include <stdint.h>

#include "hardware/pc98_printer_registers.h"
#include "platform/interfaces/port_io.h"

namespace pc98 {

inline void wait_port_delay(int writes)
{
    for (int i = 0; i < writes; ++i)
        port_out(WAIT_PORT, WAIT_PORT_VALUE);
}

}  // namespace pc98

// Sends one byte through the PC-98 printer interface and returns once the strobe has been
// released. Inline: it is the body of the loop that sends every printed byte.
[[gnu::always_inline]] inline void pc98_put_byte(uint8_t value)
{
    using namespace pc98;
    // The printer takes a byte only while it does not signal BUSY; no time-out.
    while (!printer_is_ready(port_in(STATUS_PORT))) {
    }
    // Data on the lines, settled before the strobe.
    port_out(DATA_PORT, value);
    wait_port_delay(DATA_SETTLE_WAITS);
    // Strobe held long enough for the printer to latch the data.
    port_out(CONTROL_PORT, CONTROL_STROBE_ASSERTED);
    wait_port_delay(STROBE_HOLD_WAITS);
    // Releasing the strobe hands the byte over.
    port_out(CONTROL_PORT, CONTROL_STROBE_RELEASED);
}
