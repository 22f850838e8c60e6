#include "port/dos/dos_call.h"
#include "port/platform/process.h"

// INT 21h AH=4Ch; DOS closes what is still open. Nothing is held back for the printer.
void end_process(int status)
{
    DosRegisters registers{static_cast<uint16_t>(0x4C00 | (status & 0xFF)), 0, 0, 0};
    dos_call(registers);
    __builtin_unreachable();
}
