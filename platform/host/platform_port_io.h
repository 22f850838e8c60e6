#pragma once

#include <stdint.h>

#include "platform/host/virtual_machine.h"

// On the host, port and BIOS operations reach the simulated machine.
extern VirtualMachine g_virtual_machine;

inline uint8_t port_in(uint16_t port)
{
    return g_virtual_machine.read_port(port);
}

inline void port_out(uint16_t port, uint8_t value)
{
    g_virtual_machine.write_port(port, value);
}

inline uint16_t bios_data_word(uint16_t segment, uint16_t offset)
{
    return g_virtual_machine.read_bios_word(segment, offset);
}

inline void bios_wait_us(uint32_t microseconds)
{
    g_virtual_machine.wait_us(microseconds);
}
