#include "job/run_job.h"

#include <stdint.h>

#include "job/job_messages.h"
#include "job/print_job.h"
#include "platform/interfaces/console.h"
#include "platform/interfaces/keyboard.h"
#include "port/printer_port.h"

namespace {

inline constexpr char DOSV_MARKER[] = "VOLTENAX";
inline constexpr uint8_t KEY_ESC = 27;

bool contains(const char* text, const char* marker)
{
    for (; *text != '\0'; ++text) {
        int i = 0;
        while (marker[i] != '\0' && text[i] == marker[i])
            ++i;
        if (marker[i] == '\0')
            return true;
    }
    return false;
}

// At most one key per row: a key that arrives as two codes is taken over two rows.
bool escape_pressed(void*)
{
    return key_waiting() && read_key() == KEY_ESC;
}

void find_port_of_machine()
{
    if (g_machine_mode == MODE_DOSV)
        dosv_find_port();
}

// The program runs one job; its buffers are static, as DOS has no heap to spare. It starts out
// zeroed, so that it takes no room in the program file, and is set up by run_job.
JobContext g_job;

}  // namespace

int run_job(int argc, const char* const* argv)
{
    g_job.printer.sink = PRINTER_PORT_SINK;
    g_job.write_console = console_write;
    g_job.stop_requested = escape_pressed;
    g_job.before_printing = find_port_of_machine;

    say(g_job, ConsoleStream::OUTPUT, "%s", BANNER);
    const char* const program_path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    if (contains(program_path, DOSV_MARKER)) {
        say(g_job, ConsoleStream::OUTPUT, "%s", MODE_LINE_DOSV);
        g_machine_mode = MODE_DOSV;
    } else {
        say(g_job, ConsoleStream::OUTPUT, "%s", MODE_LINE_PC98);
        g_machine_mode = MODE_PC98;
    }
    if (argc < 2)
        return JOB_REFUSED;
    return print_job(g_job, argv[1]).status;
}
