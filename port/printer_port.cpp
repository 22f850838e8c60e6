#include "port/printer_port.h"

#include "port/dosv_printer_port.h"
#include "port/pc98_printer_port.h"

MachineMode g_machine_mode = MODE_DOSV;
uint16_t g_lpt_base = 0;

void send_byte(int value)
{
    const auto byte = static_cast<uint8_t>(value);
    if (g_machine_mode == MODE_DOSV)
        dosv_put_byte(byte);
    else
        pc98_put_byte(byte);
}

// Every byte of a block goes out through the port as send_byte would send it, first to last or,
// REVERSED, last to first. The machine mode and the port address hold for the whole job, so they
// are read once per block, and the put-byte routine is the loop's own body.
template <bool REVERSED>
static void send_block(const uint8_t* bytes, uint16_t count)
{
    if (g_machine_mode == MODE_DOSV) {
        const DosvPorts ports = DosvPorts::at(g_lpt_base);
        if (REVERSED) {
            for (const uint8_t* byte = bytes + count; byte != bytes;)
                dosv_put_byte_to(ports, *--byte);
        } else {
            for (const uint8_t* byte = bytes; byte != bytes + count; ++byte)
                dosv_put_byte_to(ports, *byte);
        }
    } else {
        if (REVERSED) {
            for (int32_t k = count - 1; k >= 0; --k)
                pc98_put_byte(bytes[k]);
        } else {
            for (const uint8_t* byte = bytes; byte != bytes + count; ++byte)
                pc98_put_byte(*byte);
        }
    }
}

void printer_port_write(void*, const uint8_t* bytes, uint16_t count)
{
    send_block<false>(bytes, count);
}

void printer_port_write_reversed(void*, const uint8_t* bytes, uint16_t count)
{
    send_block<true>(bytes, count);
}
