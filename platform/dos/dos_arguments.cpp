#include "platform/dos/dos_call.h"
#include "platform/dos/far_memory.h"
#include "platform/interfaces/process.h"

// main's arguments as a DOS program has them: argument 0 from the environment block, where
// DOS 3.0 and later put the path the program was loaded from, and the rest from the command
// tail in the program segment prefix, split at blanks.

int main(int argc, char** argv);

namespace {

constexpr uint16_t GET_DOS_VERSION = 0x3000;
constexpr uint16_t ENVIRONMENT_SEGMENT_OFFSET = 0x2C;
constexpr uint16_t COMMAND_TAIL_LENGTH_OFFSET = 0x80;
constexpr uint16_t COMMAND_TAIL_OFFSET = 0x81;
constexpr uint16_t COMMAND_TAIL_CAPACITY = 127;
constexpr uint16_t ENVIRONMENT_LIMIT = 0x8000;  // DOS keeps an environment block under 32 KiB
constexpr uint16_t PATH_CAPACITY = 256;
constexpr int ARGUMENT_CAPACITY = COMMAND_TAIL_CAPACITY / 2 + 2;

char g_program_path[PATH_CAPACITY];
char g_command_tail[COMMAND_TAIL_CAPACITY + 1];
char* g_arguments[ARGUMENT_CAPACITY + 1];

uint16_t own_segment()
{
    uint16_t segment;
    asm("movw %%ds, %0" : "=r"(segment));
    return segment;
}

uint8_t dos_major_version()
{
    DosRegisters registers{GET_DOS_VERSION, 0, 0, 0};
    dos_call(registers);
    return static_cast<uint8_t>(registers.ax);
}

// The environment's strings end with two zero bytes; then a count of further strings (1) and the
// program's path. Before DOS 3.0, or with no environment, the path is empty.
void copy_program_path(uint16_t psp)
{
    g_program_path[0] = '\0';
    const uint16_t environment = far_word(psp, ENVIRONMENT_SEGMENT_OFFSET);
    if (environment == 0 || dos_major_version() < 3)
        return;
    uint16_t offset = 0;
    while (far_byte(environment, offset) != 0 || far_byte(environment, static_cast<uint16_t>(offset + 1)) != 0) {
        if (++offset >= ENVIRONMENT_LIMIT - 4)
            return;
    }
    offset = static_cast<uint16_t>(offset + 2);
    if (far_word(environment, offset) == 0)
        return;
    offset = static_cast<uint16_t>(offset + 2);
    uint16_t length = 0;
    while (length < PATH_CAPACITY - 1 && offset < ENVIRONMENT_LIMIT) {
        const char c = static_cast<char>(far_byte(environment, offset++));
        if (c == '\0')
            break;
        g_program_path[length++] = c;
    }
    g_program_path[length] = '\0';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

int split_command_tail(uint16_t psp, char** arguments)
{
    uint16_t length = far_byte(psp, COMMAND_TAIL_LENGTH_OFFSET);
    if (length > COMMAND_TAIL_CAPACITY)
        length = COMMAND_TAIL_CAPACITY;
    for (uint16_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(far_byte(psp, static_cast<uint16_t>(COMMAND_TAIL_OFFSET + i)));
        if (c == '\r') {
            length = i;
            break;
        }
        g_command_tail[i] = c;
    }
    g_command_tail[length] = '\0';
    int count = 0;
    for (uint16_t i = 0; i < length && count < ARGUMENT_CAPACITY - 1;) {
        if (is_blank(g_command_tail[i])) {
            g_command_tail[i++] = '\0';
            continue;
        }
        arguments[count++] = &g_command_tail[i];
        while (i < length && !is_blank(g_command_tail[i]))
            ++i;
    }
    return count;
}

}  // namespace

// Entered from the start-up code with the stack set and the zeroed data cleared.
extern "C" [[noreturn]] void dos_start()
{
    const uint16_t psp = own_segment();
    copy_program_path(psp);
    g_arguments[0] = g_program_path;
    const int argc = 1 + split_command_tail(psp, g_arguments + 1);
    g_arguments[argc] = nullptr;
    end_process(main(argc, g_arguments));
}
