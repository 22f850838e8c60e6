#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "platform/host/terminal_keyboard.h"
#include "platform/interfaces/keyboard.h"

// Keys come from standard input. On a terminal the job reads it unbuffered and unechoed, and puts
// it back on every way out, the signals that end a job included. Stopped from the keyboard
// (Ctrl-Z), it puts the terminal back before it stops, for the shell and whatever runs meanwhile,
// and takes it again when it is continued in the foreground. From a pipe or a file, each byte
// that can be read without blocking is a key; after the end of input no key ever waits.

namespace {

bool g_prepared = false;
// Set from switching the terminal until it is put back for good; read by the signal handlers.
volatile sig_atomic_t g_terminal_switched = 0;
bool g_input_ended = false;
bool g_key_held = false;
uint8_t g_held_key = 0;
termios g_saved_terminal;
termios g_job_terminal;

// Only the foreground job may set the terminal: a background one would be stopped for it.
bool in_foreground()
{
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

void restore_and_end_by(int signal_number)
{
    restore_terminal();
    // The handler was installed for one delivery: this one ends the process as by default.
    raise(signal_number);
}

void put_back_and_stop(int);

void install_stop_handler()
{
    struct sigaction action {};
    action.sa_handler = put_back_and_stop;
    action.sa_flags = static_cast<int>(SA_RESTART);
    sigemptyset(&action.sa_mask);
    sigaction(SIGTSTP, &action, nullptr);
}

// SIGTSTP: the terminal as the job found it, then the stop itself, which the default action
// makes once this handler returns and the signal is no longer blocked.
void put_back_and_stop(int)
{
    const int saved_errno = errno;
    if (g_terminal_switched != 0 && in_foreground())
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    errno = saved_errno;
}

// SIGCONT: the job's own mode again, if it is in the foreground (after fg, not after bg), and the
// handler for the next stop.
void take_terminal_again(int)
{
    const int saved_errno = errno;
    if (g_terminal_switched != 0 && in_foreground())
        tcsetattr(STDIN_FILENO, TCSANOW, &g_job_terminal);
    install_stop_handler();
    errno = saved_errno;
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

    g_job_terminal = g_saved_terminal;
    g_job_terminal.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // ISIG stays: Ctrl-C still ends the job
    g_job_terminal.c_cc[VMIN] = 1;
    g_job_terminal.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &g_job_terminal) != 0)
        return;
    g_terminal_switched = 1;

    // Job control, unless the job was started with stops from the keyboard ignored.
    struct sigaction stop {};
    if (sigaction(SIGTSTP, nullptr, &stop) == 0 && stop.sa_handler == SIG_IGN)
        return;
    struct sigaction resume {};
    resume.sa_handler = take_terminal_again;
    resume.sa_flags = static_cast<int>(SA_RESTART);
    sigemptyset(&resume.sa_mask);
    sigaction(SIGCONT, &resume, nullptr);
    install_stop_handler();
}

}  // namespace

void restore_terminal()
{
    // Cleared first, so that a stop or continue from here on leaves the terminal alone.
    if (g_terminal_switched != 0) {
        g_terminal_switched = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    }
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
