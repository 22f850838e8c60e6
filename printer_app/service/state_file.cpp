#include "printer_app/service/state_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "printer_app/pappl_mends/printer_id.h"

// PAPPL 1.3.1's own save (papplSystemSaveState) truncates the state file and writes it in
// place, and looks at no write's result: a full disk or a kill in the middle leaves an empty
// or half file, and the next start finds no printers. Here PAPPL writes the state through a
// FIFO into memory, and the program writes it to STATE.new, checking every step, flushes it to the disk and
// renames it over STATE: a reader, or the next start, finds the old state or the new one,
// whole. The main loop saves and loads the state itself only when the system callback has set
// no save callback, so the system callback (create_system) calls keep_state.
//
// PAPPL saves after every job, on its main loop, which takes no connection meanwhile; the
// flushes to the disk take milliseconds. So the loop only has PAPPL write the state into
// memory, and a thread of the program's own writes it to the disk: the newest state waiting
// when it is free, the ones before it passed over. The last save, as the server stops, and the
// saves after a failed one are written on the loop itself.

namespace printer_app {

namespace {

// PAPPL saves a change when its main loop next wakes: for the next connection, a timer, or
// after 30 s. A timer wakes it every second, so that a change is on the disk within a second
// or so, and a kill loses no more.
constexpr int SAVE_WAKE_SECONDS = 1;
// A failed save is tried again this often, as PAPPL saves only after a further change.
constexpr int SAVE_RETRY_SECONDS = 10;

struct KeptState {
    std::string path;
    bool failed = false;  // the last save failed: the file holds an older state
    time_t failed_at = 0;
};

KeptState g_kept_state;

bool replace_file(const std::string& path, const std::string& text, std::string& failure);

// Writes the newest state handed to it, on a thread of its own; what became of a write is
// taken by the main loop, which alone logs (the system may be gone by the time a write ends).
class StateWriter {
public:
    struct Outcome {
        bool saved = false;
        std::string failure;
        size_t bytes = 0;
    };

    // Waits for the write under way and the one waiting, as the process ends.
    ~StateWriter()
    {
        {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [this] { return !waiting_ && !writing_; });
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    // The text for path, in place of any still waiting.
    void hand_over(const std::string& path, std::string&& text)
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            path_ = path;
            text_ = std::move(text);
            waiting_ = true;
            if (!thread_.joinable())
                thread_ = std::thread([this] { run(); });
        }
        changed_.notify_all();
    }

    // Waits until nothing is being written or waiting.
    void wait_idle()
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return !waiting_ && !writing_; });
    }

    // What became of the writes ended since last asked: the last of them.
    std::optional<Outcome> take_outcome()
    {
        const std::lock_guard<std::mutex> hold(lock_);
        std::optional<Outcome> outcome = std::move(outcome_);
        outcome_.reset();
        return outcome;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            changed_.wait(hold, [this] { return waiting_ || ending_; });
            if (!waiting_)
                return;
            const std::string path = path_;
            const std::string text = std::move(text_);
            waiting_ = false;
            writing_ = true;
            hold.unlock();
            Outcome outcome;
            outcome.bytes = text.size();
            outcome.saved = replace_file(path, text, outcome.failure);
            hold.lock();
            writing_ = false;
            outcome_ = std::move(outcome);
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::string path_, text_;
    bool waiting_ = false, writing_ = false, ending_ = false;
    std::optional<Outcome> outcome_;
    std::thread thread_;  // started at the first save handed over
};

StateWriter g_state_writer;
// Held open, and with it the lock, for the process's life.
int g_lock_descriptor = -1;

bool accessible(const std::string& path)
{
    return access(path.c_str(), X_OK) == 0;
}

// A directory that is there, or is made when it is missing.
bool directory_there(const std::string& path, mode_t mode)
{
    return accessible(path) || errno != ENOENT || mkdir(path.c_str(), mode) == 0;
}

// Without quotes: PAPPL's log escapes those of its arguments.
std::string errno_text(const std::string& step, const std::string& path)
{
    return step + " " + path + ": " + std::strerror(errno);
}

// Reads what PAPPL writes into the FIFO until the writer has come and gone: poll reports the
// end only once a writer has closed it since it was opened here.
void collect(int reader, std::string& text, bool& read_all)
{
    char block[65536];
    for (;;) {
        pollfd wait{.fd = reader, .events = POLLIN, .revents = 0};
        if (poll(&wait, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            read_all = false;
            return;
        }
        const ssize_t got = read(reader, block, sizeof block);
        if (got > 0) {
            text.append(block, static_cast<size_t>(got));
        } else if (got == 0) {
            read_all = true;
            return;
        } else if (errno != EAGAIN && errno != EINTR) {
            read_all = false;
            return;
        }
    }
}

// The state as PAPPL writes it, through a FIFO into memory: writes there cannot fail for want
// of disk space, as PAPPL's unchecked writes to a file can. (PAPPL's file functions open no
// symbolic link, so /proc/self/fd of a memory file will not do.)
bool state_text(pappl_system_t* system, const std::string& fifo, std::string& text, std::string& failure)
{
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        failure = errno_text("making the FIFO", fifo);
        return false;
    }
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    struct stat made{};
    if (reader < 0 || fstat(reader, &made) != 0 || !S_ISFIFO(made.st_mode) || made.st_uid != geteuid()) {
        failure = errno_text("opening the FIFO", fifo);
        if (reader >= 0)
            close(reader);
        unlink(fifo.c_str());
        return false;
    }
    text.clear();
    bool read_all = false;
    std::thread collector(collect, reader, std::ref(text), std::ref(read_all));
    bool written = papplSystemSaveState(system, fifo.c_str());
    // A writer of its own ends the collection when PAPPL could not open the FIFO.
    if (const int nudge = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); nudge >= 0)
        close(nudge);
    collector.join();
    close(reader);
    unlink(fifo.c_str());
    if (!written)
        failure = "PAPPL could not write it";
    else if (!read_all)
        failure = std::string("reading it from PAPPL: ") + std::strerror(errno);
    else if (text.empty())
        failure = "PAPPL wrote nothing";
    return written && read_all && !text.empty();
}

// PAPPL writes its own count of printer-ids, which the printers this program creates do not
// advance (see pappl_mends/printer_id.cpp): the state keeps the next id not yet given, so that
// no id comes back after a restart.
void keep_next_printer_id(pappl_system_t* system, std::string& text)
{
    static constexpr char KEY[] = "NextPrinterID ";
    size_t at = text.starts_with(KEY) ? 0 : text.find(std::string("\n") + KEY);
    if (at == std::string::npos)
        return;
    if (text[at] == '\n')
        ++at;
    const size_t value = at + sizeof KEY - 1;
    const size_t end = text.find('\n', value);
    if (end == std::string::npos)
        return;
    const long written = std::strtol(text.c_str() + value, nullptr, 10);
    const int next = next_printer_id(system);
    if (next > written)
        text.replace(value, end - value, std::to_string(next));
}

bool write_all(int descriptor, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(descriptor, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            if (wrote == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// text in a file beside path, on the disk, then renamed over path and the rename on the disk.
// The state may hold the administrator's password hash: the file is the owner's alone.
bool replace_file(const std::string& path, const std::string& text, std::string& failure)
{
    const std::string temporary = path + ".new";
    const int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        failure = errno_text("creating", temporary);
        return false;
    }
    bool done = write_all(descriptor, text);
    if (!done)
        failure = errno_text("writing", temporary);
    if (done && fsync(descriptor) != 0) {
        failure = errno_text("flushing", temporary);
        done = false;
    }
    if (close(descriptor) != 0 && done) {
        failure = errno_text("closing", temporary);
        done = false;
    }
    if (done && rename(temporary.c_str(), path.c_str()) != 0) {
        failure = errno_text("renaming it over", path);
        done = false;
    }
    if (!done) {
        unlink(temporary.c_str());
        return false;
    }
    const std::string directory = directory_of(path);
    const int directory_descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_descriptor < 0 || fsync(directory_descriptor) != 0) {
        failure = errno_text("flushing the rename in", directory);
        done = false;
    }
    if (directory_descriptor >= 0)
        close(directory_descriptor);
    return done;
}

// Logs what became of a save and keeps it for the retries.
void note_outcome(pappl_system_t* system, KeptState& kept, const StateWriter::Outcome& outcome)
{
    if (!outcome.saved) {
        papplLog(system, PAPPL_LOGLEVEL_ERROR,
                 "Unable to save the state to '%s': %s. The state saved before is kept; trying again in %d seconds.",
                 kept.path.c_str(), outcome.failure.c_str(), SAVE_RETRY_SECONDS);
    } else {
        if (kept.failed)
            papplLog(system, PAPPL_LOGLEVEL_INFO, "Saved the state to '%s' again.", kept.path.c_str());
        papplLog(system, PAPPL_LOGLEVEL_DEBUG, "Saved the state to '%s' (%lu bytes).", kept.path.c_str(),
                 static_cast<unsigned long>(outcome.bytes));
    }
    kept.failed = !outcome.saved;
    kept.failed_at = outcome.saved ? 0 : std::time(nullptr);
}

bool save_state(pappl_system_t* system, void* data)
{
    auto* kept = static_cast<KeptState*>(data);
    if (const std::optional<StateWriter::Outcome> before = g_state_writer.take_outcome())
        note_outcome(system, *kept, *before);
    std::string text;
    StateWriter::Outcome outcome;
    if (!state_text(system, kept->path + ".fifo", text, outcome.failure)) {
        note_outcome(system, *kept, outcome);
        return false;
    }
    keep_next_printer_id(system, text);
    if (papplSystemIsRunning(system) && !kept->failed) {
        g_state_writer.hand_over(kept->path, std::move(text));
        return true;
    }
    // The last save, and one after a failure (whose success the log tells at once): written
    // here, after any before it.
    g_state_writer.wait_idle();
    if (const std::optional<StateWriter::Outcome> before = g_state_writer.take_outcome())
        note_outcome(system, *kept, *before);
    outcome.bytes = text.size();
    outcome.saved = replace_file(kept->path, text, outcome.failure);
    note_outcome(system, *kept, outcome);
    return outcome.saved;
}

bool wake_to_save(pappl_system_t* system, void* data)
{
    auto* kept = static_cast<KeptState*>(data);
    if (const std::optional<StateWriter::Outcome> outcome = g_state_writer.take_outcome())
        note_outcome(system, *kept, *outcome);
    if (kept->failed && std::time(nullptr) - kept->failed_at >= SAVE_RETRY_SECONDS)
        save_state(system, data);
    return true;
}

// The process holding the lock: the kernel's answer, or what that process wrote in the file
// when the kernel cannot tell (a process of another PID namespace).
long lock_holder(int descriptor)
{
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(descriptor, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK && lock.l_pid > 0)
        return lock.l_pid;
    char text[32] = {};
    if (pread(descriptor, text, sizeof text - 1, 0) > 0)
        return std::strtol(text, nullptr, 10);
    return 0;
}

}  // namespace

std::string state_file_path(const std::string& program_name)
{
    const std::string file = program_name + ".state";
    if (const char* snap_common = std::getenv("SNAP_COMMON"); snap_common != nullptr) {
        if (accessible(snap_common))
            return std::string(snap_common) + "/" + file;
    } else if (getuid() == 0) {
        if (directory_there("/var/lib", 0755))
            return "/var/lib/" + file;
    } else if (const char* config_home = std::getenv("XDG_CONFIG_HOME"); config_home != nullptr) {
        if (accessible(config_home))
            return std::string(config_home) + "/" + file;
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
        const std::string config = std::string(home) + "/.config";
        if (directory_there(config, 0700))
            return config + "/" + file;
    }
    // Lost at the next reboot, as PAPPL warns.
    return std::string(papplGetTempDir()) + "/" + program_name + std::to_string(getuid()) + ".state";
}

bool lock_state_file(const std::string& state_path, const char* program_name)
{
    const std::string lock_path = state_path + ".lock";
    const int descriptor = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0) {
        std::fprintf(stderr, "%s: Unable to open the lock file '%s': %s.\n", program_name, lock_path.c_str(),
                     std::strerror(errno));
        return false;
    }
    // A record lock: the kernel drops it when the process ends, however it ends, and names the
    // process that holds it.
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(descriptor, F_SETLK, &lock) != 0) {
        if (errno == EACCES || errno == EAGAIN)
            std::fprintf(stderr,
                         "%s: Another server (process %ld) is running with the state '%s' (it holds '%s'); this one "
                         "does not start.\n",
                         program_name, lock_holder(descriptor), state_path.c_str(), lock_path.c_str());
        else
            std::fprintf(stderr, "%s: Unable to lock '%s': %s.\n", program_name, lock_path.c_str(),
                         std::strerror(errno));
        close(descriptor);
        return false;
    }
    // For people and for a holder in another PID namespace; the lock is what counts.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(descriptor, 0) != 0 || pwrite(descriptor, pid.data(), pid.size(), 0) < 0)
        std::fprintf(stderr, "%s: Unable to write the process id to '%s': %s.\n", program_name, lock_path.c_str(),
                     std::strerror(errno));
    g_lock_descriptor = descriptor;
    return true;
}

void keep_state(pappl_system_t* system, const std::string& state_path)
{
    g_kept_state.path = state_path;
    // What a save that was cut short left behind; the state itself is whole.
    unlink((state_path + ".new").c_str());
    unlink((state_path + ".fifo").c_str());
    papplSystemLoadState(system, state_path.c_str());
    papplSystemSetSaveCallback(system, save_state, &g_kept_state);
    papplSystemAddTimerCallback(system, std::time(nullptr) + SAVE_WAKE_SECONDS, SAVE_WAKE_SECONDS, wake_to_save,
                                &g_kept_state);
}

void finish_saving_state()
{
    g_state_writer.wait_idle();
}

bool starts_server(int argc, char** argv)
{
    // As PAPPL's main loop reads its command line: the options that take the next argument,
    // once for each letter after the dash, and the sub-command among the rest.
    static constexpr char TAKES_ARGUMENT[] = "dhjmnotuv";
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--") == 0) {
            ++i;
        } else if (argument[0] == '-' && argument[1] != '\0' && argument[1] != '-') {
            if (std::strchr(TAKES_ARGUMENT, argument[1]) != nullptr)
                i += static_cast<int>(std::strlen(argument + 1));
        } else if (argument[0] != '-' || argument[1] == '\0') {
            if (std::strcmp(argument, "-") == 0 && ++i >= argc)
                break;
            if (std::strcmp(argv[i], "server") == 0)
                return true;
        }
    }
    return false;
}

}  // namespace printer_app
