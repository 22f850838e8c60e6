#pragma once

#include <stdint.h>

// Reads outside the program's own segment, through FS: the compiler assumes DS and ES hold the
// program's segment and never uses FS, so loading it disturbs nothing.

inline uint8_t far_byte(uint16_t segment, uint16_t offset)
{
    uint8_t value;
    asm volatile("movw %1, %%fs\n\t"
                 "movb %%fs:(%2), %0"
                 : "=q"(value)
                 : "r"(segment), "r"(static_cast<uint32_t>(offset))
                 : "memory");
    return value;
}

// Called only outside the print loop (the BIOS data area once a job, the program segment prefix
// at start-up), so one instruction sequence serves both widths.
inline uint16_t far_word(uint16_t segment, uint16_t offset)
{
    return static_cast<uint16_t>(far_byte(segment, offset) | far_byte(segment, static_cast<uint16_t>(offset + 1)) << 8);
}
