#pragma once

#include <stdint.h>

#include "hardware/bios_data_area.h"
#include "hardware/pc_parallel_registers.h"
#include "platform/interfaces/port_io.h"
#include "port/printer_port.h"

// The three registers of the DOS/V parallel port, worked out once from its base.
struct DosvPorts {
    uint16_t data;
    uint16_t status;
    uint16_t control;

    static constexpr DosvPorts at(uint16_t base)
    {
        return DosvPorts{static_cast<uint16_t>(base + pc_parallel::DATA_PORT_OFFSET),
                         static_cast<uint16_t>(base + pc_parallel::STATUS_PORT_OFFSET),
                         static_cast<uint16_t>(base + pc_parallel::CONTROL_PORT_OFFSET)};
    }
};

// Sends one byte through the parallel port at ports and returns once the strobe has been
// released. Inline: it is the body of the loop that sends every printed byte.
[[gnu::always_inline]] inline void dosv_put_byte_to(const DosvPorts& ports, uint8_t value)
{
    using namespace pc_parallel;
    // The printer takes a byte only while it does not signal BUSY; no time-out.
    while (!printer_is_ready(port_in(ports.status))) {
    }
    // Data on the lines, settled before the strobe.
    port_out(ports.data, value);
    bios_wait_us(bios::STROBE_WAIT_US);
    // Strobe held long enough for the printer to latch the data.
    port_out(ports.control, CONTROL_STROBE_ASSERTED);
    bios_wait_us(bios::STROBE_WAIT_US);
    // Releasing the strobe hands the byte over.
    port_out(ports.control, CONTROL_STROBE_RELEASED);
}

// The same through the port dosv_find_port found.
inline void dosv_put_byte(uint8_t value)
{
    dosv_put_byte_to(DosvPorts::at(g_lpt_base), value);
}
