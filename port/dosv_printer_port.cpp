#include "port/bios_data_area.h"
#include "port/pc_parallel_registers.h"
#include "port/platform/port_io.h"
#include "port/printer_port.h"

using namespace pc_parallel;

void dosv_find_port()
{
    const uint16_t recorded = bios_data_word(bios::DATA_AREA_SEGMENT, bios::FIRST_PARALLEL_PORT_OFFSET);
    g_lpt_base = recorded != 0 ? recorded : FALLBACK_BASE;
}

void dosv_put_byte(uint8_t value)
{
    const uint16_t base = g_lpt_base;
    // The printer takes a byte only while it does not signal BUSY; no time-out.
    while (!printer_is_ready(port_in(static_cast<uint16_t>(base + STATUS_REGISTER)))) {
    }
    // Data on the lines, settled before the strobe.
    port_out(static_cast<uint16_t>(base + DATA_REGISTER), value);
    bios_wait_us(bios::STROBE_WAIT_US);
    // Strobe held long enough for the printer to latch the data.
    port_out(static_cast<uint16_t>(base + CONTROL_REGISTER), CONTROL_STROBE_ASSERTED);
    bios_wait_us(bios::STROBE_WAIT_US);
    // Releasing the strobe hands the byte over.
    port_out(static_cast<uint16_t>(base + CONTROL_REGISTER), CONTROL_STROBE_RELEASED);
}
