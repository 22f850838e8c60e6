/*
 * Implements the raw file, console and keyboard functions on top of g_scripted, so a job runs
 * without real devices. A test resets the state, fills in the file and keys, runs the job and
 * calls finish_scripted_job() before it looks at printed. Printer bytes arrive there through
 * collect_printed, and the machine's count of bytes taken decides when a key is waiting.
 */
#include "tests/support/scripted_platform.h"

#include <algorithm>

#include "platform/interfaces/console.h"
#include "platform/interfaces/keyboard.h"
#include "platform/interfaces/raw_file.h"

ScriptedPlatform g_scripted;

// The one file's handle; any other handed back is a fault of the job.
static constexpr RawFile SCRIPTED_FILE = 7;

static void collect_printed(const uint8_t* bytes, size_t count, void*)
{
    g_scripted.printed.insert(g_scripted.printed.end(), bytes, bytes + count);
}

static void note_misuse(const char* operation)
{
    if (g_scripted.file_misuse.empty())
        g_scripted.file_misuse = operation;
}

// Defined after g_scripted, which is therefore constructed first and destroyed last.
VirtualMachine g_virtual_machine(collect_printed, nullptr);

void reset_scripted_platform()
{
    g_scripted = ScriptedPlatform{};
    g_virtual_machine = VirtualMachine(collect_printed, nullptr);
}

void finish_scripted_job()
{
    g_virtual_machine.flush_printer();
}

bool raw_file_open(const char*, RawFile& file)
{
    if (g_scripted.file_open)
        note_misuse("opened twice");
    // A missing file leaves file_open false, so a later read through the handle counts as misuse.
    g_scripted.file_open = g_scripted.file_exists;
    g_scripted.file_position = 0;
    file = SCRIPTED_FILE;
    return g_scripted.file_open;
}

int32_t raw_file_read(RawFile file, uint8_t* destination, uint16_t count)
{
    ++g_scripted.raw_reads;
    if (!g_scripted.file_open || file != SCRIPTED_FILE) {
        note_misuse("read while closed");
        return -1;
    }
    const uint64_t size = g_scripted.file.size();
    // A seek may have gone past the end; clamping to size makes arrived 0 and keeps the iterator
    // inside the vector.
    const auto position = static_cast<size_t>(std::min(g_scripted.file_position, size));
    // With a 10-byte file at position 8 and a count of 4, 2 bytes arrive; a read_limit of 1 makes
    // it 1.
    const size_t arrived = std::min({size_t{count}, g_scripted.file.size() - position, g_scripted.read_limit});
    std::copy_n(g_scripted.file.begin() + static_cast<std::ptrdiff_t>(position), arrived, destination);
    g_scripted.file_position = position + arrived;
    return static_cast<int32_t>(arrived);
}

// Like a seek on a disk file: any position up to the limit is reachable, and reads past the end
// find nothing.
bool raw_file_seek(RawFile file, FileOffset offset)
{
    if (!g_scripted.file_open || file != SCRIPTED_FILE) {
        note_misuse("seek while closed");
        return false;
    }
    if (offset > g_scripted.seek_limit)
        return false;
    g_scripted.file_position = offset;
    return true;
}

void raw_file_close(RawFile file)
{
    if (!g_scripted.file_open || file != SCRIPTED_FILE)
        note_misuse("closed while closed");
    g_scripted.file_open = false;
}

void console_write(ConsoleStream stream, const char* text, size_t length)
{
    (stream == ConsoleStream::ERROR ? g_scripted.error : g_scripted.output).append(text, length);
}

bool key_waiting()
{
    // Just the front key is looked at, so keys come in queue order whatever their thresholds.
    return !g_scripted.keys.empty() && g_scripted.keys.front().after_printer_bytes <= g_virtual_machine.bytes_taken();
}

uint8_t read_key()
{
    // Needs a key in the queue: front() on an empty deque is undefined, so key_waiting() has to
    // have said yes first.
    const uint8_t code = g_scripted.keys.front().code;
    g_scripted.keys.pop_front();
    return code;
}
