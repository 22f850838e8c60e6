#pragma once

#include <stdint.h>

// The machine operations the printer port routines need:
//
//   uint8_t  port_in(uint16_t port);                          byte read from an I/O port
//   void     port_out(uint16_t port, uint8_t value);          byte written to an I/O port
//   uint16_t bios_data_word(uint16_t segment, uint16_t offset);  word of the BIOS data area
//   void     bios_wait_us(uint32_t microseconds);             BIOS timed wait, outcome ignored
//
// They sit on the path of every printed byte, so each platform defines them inline in its own
// platform_port_io.h; the build puts the chosen platform's directory on the include path.
#include "platform_port_io.h"
