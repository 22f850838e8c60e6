#pragma once

#include <stdint.h>

// The PC BIOS data area and the BIOS timed wait, as the DOS/V routine uses them.
namespace bios {

inline constexpr uint16_t DATA_AREA_SEGMENT = 0x0040;
inline constexpr uint16_t FIRST_PARALLEL_PORT_OFFSET = 0x0008;  // word: I/O base of LPT1, or 0

// How long the data lines settle before the strobe, and how long the strobe is held. The BIOS
// wait is the only clock a DOS/V machine offers that does not depend on the processor's speed.
inline constexpr uint32_t STROBE_WAIT_US = 300;

}  // namespace bios
