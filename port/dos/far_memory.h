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

inline uint16_t far_word(uint16_t segment, uint16_t offset)
{
    uint16_t value;
    asm volatile("movw %1, %%fs\n\t"
                 "movw %%fs:(%2), %0"
                 : "=r"(value)
                 : "r"(segment), "r"(static_cast<uint32_t>(offset))
                 : "memory");
    return value;
}
