#pragma once

#include <stdint.h>

// The machine operations the printer port routines need. They sit on the path of every printed
// byte, so each platform defines them inline in its own platform_port_io.h, found on the include
// path the build gives; the declarations here are the promise, so a platform that lacks one, or
// gives it another shape, fails to build.

// The byte read from an I/O port.
inline uint8_t port_in(uint16_t port);
// Writes one byte to an I/O port.
inline void port_out(uint16_t port, uint8_t value);
// The word at segment:offset of the BIOS data area.
inline uint16_t bios_data_word(uint16_t segment, uint16_t offset);
// The BIOS timed wait (interrupt 15h, function 86h); its outcome is not examined.
inline void bios_wait_us(uint32_t microseconds);

#include "platform_port_io.h"
