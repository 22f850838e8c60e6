#include "port/pc98_printer_registers.h"
#include "port/platform/port_io.h"
#include "port/printer_port.h"

using namespace pc98;

static void wait_port_delay(int writes)
{
    for (int i = 0; i < writes; ++i)
        port_out(WAIT_PORT, WAIT_PORT_VALUE);
}

void pc98_put_byte(uint8_t value)
{
    // The printer takes a byte only while it does not signal BUSY; no time-out.
    while (!printer_is_ready(port_in(PRINTER_STATUS_PORT))) {
    }
    // Data on the lines, settled before the strobe.
    port_out(PRINTER_DATA_PORT, value);
    wait_port_delay(DATA_SETTLE_WAITS);
    // Strobe held long enough for the printer to latch the data.
    port_out(PRINTER_CONTROL_PORT, CONTROL_STROBE_ASSERT);
    wait_port_delay(STROBE_HOLD_WAITS);
    // Releasing the strobe hands the byte over.
    port_out(PRINTER_CONTROL_PORT, CONTROL_STROBE_RELEASE);
}
