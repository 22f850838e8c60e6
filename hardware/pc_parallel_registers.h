#pragma once

#include <stdint.h>

// The PC/AT parallel port: three registers at a base address the BIOS records at start-up.
// Bit names say what the bit means when set; an N marks a line that is active low.
namespace pc_parallel {

// Each register at its offset from the base.
inline constexpr uint16_t DATA_PORT_OFFSET = 0;     // the eight data lines
inline constexpr uint16_t STATUS_PORT_OFFSET = 1;   // printer status lines, read only
inline constexpr uint16_t CONTROL_PORT_OFFSET = 2;  // strobe and other control lines

// Status register. The BUSY line arrives inverted: bit 7 set means the printer is not busy.
inline constexpr uint8_t STATUS_NERROR = 0x08;
inline constexpr uint8_t STATUS_SELECTED = 0x10;
inline constexpr uint8_t STATUS_PAPER_OUT = 0x20;
inline constexpr uint8_t STATUS_NACK = 0x40;
inline constexpr uint8_t STATUS_NOT_BUSY = 0x80;

// Control register. The register inverts the strobe, auto-feed and select-in lines, so a set bit
// asserts them; the initialise line is not inverted, so a clear bit 2 holds the printer in reset.
inline constexpr uint8_t CONTROL_STROBE = 0x01;
inline constexpr uint8_t CONTROL_AUTO_FEED = 0x02;
inline constexpr uint8_t CONTROL_NINIT = 0x04;
inline constexpr uint8_t CONTROL_SELECT_IN = 0x08;
inline constexpr uint8_t CONTROL_IRQ_ENABLE = 0x10;
inline constexpr uint8_t CONTROL_INPUT_DIRECTION = 0x20;  // bidirectional ports: data lines read

// The control values of one strobe pulse; they differ in the strobe bit alone:
//   0x0C = 0000 1100: strobe released, no auto feed, initialise line high (printer running),
//          printer selected, no interrupt, data lines driven by the port.
//   0x0D = 0000 1101: the same with the strobe asserted.
inline constexpr uint8_t CONTROL_STROBE_RELEASED = CONTROL_NINIT | CONTROL_SELECT_IN;
inline constexpr uint8_t CONTROL_STROBE_ASSERTED = CONTROL_STROBE_RELEASED | CONTROL_STROBE;

// The first monochrome adapter's port: where the first parallel port sits when the BIOS recorded
// none.
inline constexpr uint16_t FALLBACK_BASE = 0x3BC;

inline constexpr bool printer_is_ready(uint8_t status) { return (status & STATUS_NOT_BUSY) != 0; }

}  // namespace pc_parallel
