/*
 * Gives a job its bitmap from memory and records what it does, in place of real files, console and
 * keyboard. A run starts with reset, which replaces the virtual machine, file and record; the job
 * then calls the port functions below, and finish gathers the result. All of it shares global
 * state, so runs cannot overlap.
 */
#include "tests/fuzz/memory_platform.h"

#include <algorithm>

#include "port/host/platform_port_io.h"
#include "port/platform/console.h"
#include "port/platform/keyboard.h"
#include "port/platform/raw_file.h"

namespace {

struct MemoryFile {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t read_limit = 0;
    uint64_t position = 0;
    bool open = false;
};

MemoryFile g_file;
memory_platform::JobRecord g_record;

void collect_printed(const uint8_t* bytes, size_t count, void*)
{
    g_record.printed.insert(g_record.printed.end(), bytes, bytes + count);
}

void note_misuse(const char* operation)
{
    // Only the first misuse is kept, as later ones often follow from it.
    if (g_record.file_misuse.empty())
        g_record.file_misuse = operation;
}

}  // namespace

VirtualMachine g_virtual_machine(collect_printed, nullptr);

namespace memory_platform {

void reset(const uint8_t* data, size_t size, size_t read_limit)
{
    g_virtual_machine = VirtualMachine(collect_printed, nullptr);
    // The limit is raised to at least 1, since reads of 0 bytes would look like the end of the
    // file. The bytes are not copied, so they must outlive the run.
    g_file = MemoryFile{data, size, std::max<size_t>(read_limit, 1), 0, false};
    g_record = JobRecord{};
}

JobRecord finish()
{
    // Flushed before the record is read, so bytes this hands to collect_printed are included.
    g_virtual_machine.flush_printer();
    g_record.printer_bytes_taken = g_virtual_machine.bytes_taken();
    g_record.handshake_violations = g_virtual_machine.handshake_violations();
    g_record.file_left_open = g_file.open;
    return g_record;
}

}  // namespace memory_platform

bool raw_file_open(const char*)
{
    if (g_file.open)
        note_misuse("opened twice");
    g_file.open = true;
    g_file.position = 0;
    return true;
}

int32_t raw_file_read(uint8_t* destination, uint16_t count)
{
    if (!g_file.open) {
        note_misuse("read while closed");
        return -1;
    }
    // A seek may have gone past the end; without this test the subtraction below would wrap to a
    // huge count.
    if (g_file.position >= g_file.size)
        return 0;
    const size_t left = g_file.size - static_cast<size_t>(g_file.position);
    // With 100 bytes left, a request for 512 and a limit of 64 yield 64, then 36, then 0.
    const size_t taken = std::min({size_t{count}, left, g_file.read_limit});
    std::copy_n(g_file.data + g_file.position, taken, destination);
    g_file.position += taken;
    return static_cast<int32_t>(taken);
}

// Like a seek on a disk file: any position is reachable, and reads past the end find nothing.
bool raw_file_seek(FileOffset offset)
{
    if (!g_file.open) {
        note_misuse("seek while closed");
        return false;
    }
    g_file.position = offset;
    return true;
}

void raw_file_close()
{
    g_file.open = false;
}

void console_write(ConsoleStream stream, const char* text, size_t length)
{
    (stream == ConsoleStream::ERROR ? g_record.error : g_record.output).append(text, length);
}

bool key_waiting()
{
    return false;
}

uint8_t read_key()
{
    return 0;
}
