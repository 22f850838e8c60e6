#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "port/host/terminal_keyboard.h"
#include "port/platform/keyboard.h"

// Keys come from standard input. On a terminal the job reads it unbuffered and unechoed, and puts
// it back on every way out, the signals that end a job included. From a pipe or a file, each
// byte that can be read without blocking is a key; after the end of input no key ever waits.

namespace {

bool g_prepared = false;
bool g_terminal_switched = false;
bool g_input_ended = false;
bool g_key_held = false;
uint8_t g_held_key = 0;
termios g_saved_terminal;

void restore_and_end_by(int signal_number)
{
    restore_terminal();
    // The handler was installed for one delivery: this one ends the process as by default.
    raise(signal_number);
}

void switch_terminal()
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = restore_and_end_by;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    static constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (const int signal_number : ENDING_SIGNALS)
        sigaction(signal_number, &action, nullptr);

    termios raw = g_saved_terminal;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // ISIG stays: Ctrl-C still ends the job
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_terminal_switched = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

}  // namespace

void restore_terminal()
{
    if (g_terminal_switched)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
}

bool key_waiting()
{
    if (!g_prepared) {
        g_prepared = true;
        switch_terminal();
    }
    if (g_key_held)
        return true;
    if (g_input_ended)
        return false;

    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, 0);
    if (ready < 0) {
        g_input_ended = errno != EINTR;
        return false;
    }
    if (ready == 0)
        return false;
    if ((input.revents & POLLNVAL) != 0) {
        g_input_ended = true;
        return false;
    }
    uint8_t key = 0;
    const ssize_t arrived = read(STDIN_FILENO, &key, 1);
    if (arrived == 1) {
        g_key_held = true;
        g_held_key = key;
        return true;
    }
    if (arrived == 0 || (errno != EINTR && errno != EAGAIN))
        g_input_ended = true;
    return false;
}

uint8_t read_key()
{
    g_key_held = false;
    return g_held_key;
}
