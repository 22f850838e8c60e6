/*
 * Opens, reads, seeks and closes files by DOS handle, one DOS call each. The handle raw_file_open
 * stores goes back to DOS in BX.
 */
#include "platform/dos/dos_call.h"
#include "platform/interfaces/raw_file.h"

namespace {

constexpr uint16_t OPEN_FOR_READING = 0x3D00;
constexpr uint16_t CLOSE_HANDLE = 0x3E00;
constexpr uint16_t READ_HANDLE = 0x3F00;
constexpr uint16_t SEEK_FROM_START = 0x4200;

uint16_t offset_of(const void* pointer)
{
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace

bool raw_file_open(const char* path, RawFile& file)
{
    DosRegisters registers{OPEN_FOR_READING, 0, 0, offset_of(path)};
    // On failure AX is an error code, so file stays untouched.
    if (!dos_call(registers))
        return false;
    file = registers.ax;
    return true;
}

int32_t raw_file_read(RawFile file, uint8_t* destination, uint16_t count)
{
    DosRegisters registers{READ_HANDLE, static_cast<uint16_t>(file), count, offset_of(destination)};
    if (!dos_call(registers))
        return -1;
    // Can be less than count, and is 0 at end of file; up to 65535 it stays positive, distinct
    // from -1.
    return registers.ax;
}

// DOS positions are 32-bit: a row beyond 4 GiB cannot be reached.
bool raw_file_seek(RawFile file, FileOffset offset)
{
    if (offset > UINT32_MAX)
        return false;
    const uint32_t position = static_cast<uint32_t>(offset);
    // CX takes the high half, DX the low: 0x12345 goes as 1 and 0x2345.
    DosRegisters registers{SEEK_FROM_START, static_cast<uint16_t>(file), static_cast<uint16_t>(position >> 16),
                           static_cast<uint16_t>(position)};
    return dos_call(registers);
}

void raw_file_close(RawFile file)
{
    DosRegisters registers{CLOSE_HANDLE, static_cast<uint16_t>(file), 0, 0};
    dos_call(registers);
}
