/*
 * Asks DOS for keys: read_key waits until one arrives, so a caller that must not stall asks
 * key_waiting first.
 */
#include "platform/dos/dos_call.h"
#include "platform/interfaces/keyboard.h"

namespace {
constexpr uint16_t CHECK_INPUT_STATUS = 0x0B00;
constexpr uint16_t READ_WITHOUT_ECHO = 0x0700;
}

bool key_waiting()
{
    DosRegisters registers{CHECK_INPUT_STATUS, 0, 0, 0};
    dos_call(registers);
    return static_cast<uint8_t>(registers.ax) != 0;
}

uint8_t read_key()
{
    DosRegisters registers{READ_WITHOUT_ECHO, 0, 0, 0};
    dos_call(registers);
    return static_cast<uint8_t>(registers.ax);
}
