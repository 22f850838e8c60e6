#pragma once

#include <stdint.h>

// One DOS function call, INT 21h, with the registers its functions take and return. Pointers
// passed in DX are offsets in DS, which in this program is its own segment.
struct DosRegisters {
    uint16_t ax;
    uint16_t bx;
    uint16_t cx;
    uint16_t dx;
};

// Returns false when DOS reports an error (carry set); AX then holds the error code.
inline bool dos_call(DosRegisters& registers)
{
    bool failed;
    asm volatile("int $0x21"
                 : "=@ccc"(failed), "+a"(registers.ax), "+b"(registers.bx), "+c"(registers.cx),
                   "+d"(registers.dx)
                 :
                 : "memory");
    return !failed;
}
