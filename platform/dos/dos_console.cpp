#include "platform/dos/dos_call.h"
#include "platform/interfaces/console.h"

namespace {

constexpr uint16_t WRITE_HANDLE = 0x4000;
constexpr uint16_t STANDARD_OUTPUT = 1;
constexpr uint16_t STANDARD_ERROR = 2;

void write_handle(uint16_t handle, const char* bytes, uint16_t count)
{
    // A console write that DOS cannot complete has nowhere to be reported.
    DosRegisters registers{WRITE_HANDLE, handle, count, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(bytes))};
    dos_call(registers);
}

}  // namespace

// The console streams are text streams: a CR goes before every LF on the way out.
void console_write(ConsoleStream stream, const char* text, size_t length)
{
    const uint16_t handle = stream == ConsoleStream::ERROR ? STANDARD_ERROR : STANDARD_OUTPUT;
    static char translated[128];
    uint16_t held = 0;
    for (size_t i = 0; i < length; ++i) {
        if (held > sizeof translated - 2) {
            write_handle(handle, translated, held);
            held = 0;
        }
        if (text[i] == '\n')
            translated[held++] = '\r';
        translated[held++] = text[i];
    }
    if (held != 0)
        write_handle(handle, translated, held);
}
