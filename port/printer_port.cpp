#include "port/printer_port.h"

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
