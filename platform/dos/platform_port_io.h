#pragma once

#include <stdint.h>

#include "platform/dos/far_memory.h"

// On DOS the port routines drive the machine itself: IN and OUT instructions, the BIOS data area
// read in its own segment, and the BIOS timed wait.

inline uint8_t port_in(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

inline void port_out(uint16_t port, uint8_t value)
{
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

inline uint16_t bios_data_word(uint16_t segment, uint16_t offset)
{
    return far_word(segment, offset);
}

// INT 15h AH=86h, the BIOS timed wait, with its AL left 0.
inline constexpr uint16_t BIOS_WAIT_FUNCTION = 0x8600;

// INT 15h AH=86h: CX:DX microseconds. A BIOS that refuses the wait returns at once, which the
// caller accepts.
inline void bios_wait_us(uint32_t microseconds)
{
    // The BIOS answers in AH and the carry flag, so AX is not what it was.
    uint16_t function = BIOS_WAIT_FUNCTION;
    asm volatile("int $0x15"
                 : "+a"(function)  // the outcome is not examined
                 : "c"(static_cast<uint16_t>(microseconds >> 16)), "d"(static_cast<uint16_t>(microseconds))
                 : "cc");
}
