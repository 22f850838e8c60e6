#pragma once

#include <stdint.h>

// The PC-98 printer interface: an 8255 whose port A drives the data lines, whose port B carries
// the BUSY line among system bits, and whose port C bit 7 is the strobe, worked through the
// 8255's bit set/reset control word.
namespace pc98 {

inline constexpr uint16_t DATA_PORT = 0x40;     // write: the eight data lines
inline constexpr uint16_t STATUS_PORT = 0x42;   // read: BUSY line and system bits
inline constexpr uint16_t CONTROL_PORT = 0x46;  // write: 8255 control word

// Status bit 2 is the printer's BUSY line, inverted: set when the printer can take a byte.
inline constexpr uint8_t STATUS_PRINTER_READY = 0x04;

// 8255 bit set/reset words for port C bit 7, the active-low strobe line PSTB:
//   0x0E = 0000 1110: bit 7 clear (bit set/reset mode), bits 3-1 = 111 (port C bit 7), bit 0 = 0
//          (reset the bit), so PSTB goes low: strobe asserted.
//   0x0F = 0000 1111: the same bit, set, so PSTB goes high: strobe released.
inline constexpr uint8_t CONTROL_STROBE_ASSERTED = 0x0E;
inline constexpr uint8_t CONTROL_STROBE_RELEASED = 0x0F;

// Each write to the wait port takes a fixed short time on every PC-98 model, the machine's own
// way to time bus signals independently of the processor's speed.
inline constexpr uint16_t WAIT_PORT = 0x5F;
inline constexpr uint8_t WAIT_PORT_VALUE = 0;

// Wait-port writes that let the data lines settle before the strobe, and that hold the strobe.
inline constexpr int DATA_SETTLE_WAITS = 3;
inline constexpr int STROBE_HOLD_WAITS = 3;

inline constexpr bool printer_is_ready(uint8_t status) { return (status & STATUS_PRINTER_READY) != 0; }

}  // namespace pc98
