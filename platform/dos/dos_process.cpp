#include "platform/dos/dos_call.h"
#include "platform/interfaces/process.h"

namespace {
constexpr uint16_t END_PROCESS = 0x4C00;  // AH=4Ch, with the return code in AL
}

// Nothing to settle: DOS gives the program its console, and Ctrl-C stays DOS's.
void start_process() {}

// INT 21h AH=4Ch; DOS closes what is still open. Nothing is held back for the printer.
void end_process(int status)
{
    DosRegisters registers{static_cast<uint16_t>(END_PROCESS | (status & 0xFF)), 0, 0, 0};
    dos_call(registers);
    __builtin_unreachable();
}
