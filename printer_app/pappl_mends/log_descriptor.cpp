// PAPPL 1.3.1 (the one installable here; 1.4 not checked): _papplLogOpen opens the log file anew
// when the log is rotated (every megabyte) or the server is told SIGHUP, and closes the descriptor
// it used before. When the file cannot be opened (no descriptor left), it logs to descriptor 2 from
// then on, and the next time it closes that one: the standard error. The numbers it closes are
// handed to the next connection accepted, so a log line written through a number that was the log's
// reaches a client as its answer, and once 2 is a client's socket, every line does.
//
// The program defines _papplLogOpen in PAPPL's place (libpappl 1.3.1 calls it through its
// procedure linkage table: objdump -R shows a JUMP_SLOT). The log file's descriptor, the one
// PAPPL's own function opened at the start, is never closed: the file opened anew takes its
// number with dup3, in one step. When it cannot be opened the log goes on in the file it was
// in, renamed back if the rotation had just moved it aside; the next line tries again. Logs to
// "-" (the standard error) and to syslog are PAPPL's own.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pappl/pappl.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "printer_app/pappl_mends/pappl_own_function.h"
#include "printer_app/service/service_limits.h"

extern "C" void _papplLogOpen(pappl_system_t* system);

namespace {

// PAPPL's flags and mode for its log file.
constexpr int LOG_FLAGS = O_CREAT | O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t LOG_MODE = 0600;
constexpr int NO_DESCRIPTOR = -1;

std::mutex g_lock;
std::map<pappl_system_t*, int> g_descriptors;  // the log's descriptor, NO_DESCRIPTOR if PAPPL fell back to 2

bool same_file(const struct stat& first, const struct stat& second)
{
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The descriptor PAPPL's own function opened the file as, found among the process's own.
int descriptor_of(const std::string& path)
{
    struct stat file{};
    if (stat(path.c_str(), &file) != 0)
        return NO_DESCRIPTOR;
    std::error_code error;
    int found = NO_DESCRIPTOR;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int descriptor = std::atoi(entry.path().filename().c_str());
        struct stat open_file{};
        // 0, 1 and 2 are the standard streams, which PAPPL never opens as its log file.
        if (descriptor > 2 && fstat(descriptor, &open_file) == 0 && same_file(open_file, file) &&
            (fcntl(descriptor, F_GETFL) & O_APPEND) != 0)
            found = std::max(found, descriptor);
    }
    return found;
}

// Where the rotation moved the file that could not be opened again, it goes back.
void restore_rotated_file(const std::string& path, int descriptor)
{
    struct stat current{};
    struct stat moved{};
    struct stat open_file{};
    const std::string backup = path + ".O";
    if (stat(path.c_str(), &current) != 0 && stat(backup.c_str(), &moved) == 0 &&
        fstat(descriptor, &open_file) == 0 && same_file(moved, open_file))
        rename(backup.c_str(), path.c_str());
}

}  // namespace

extern "C" void _papplLogOpen(pappl_system_t* system)
{
    static const auto library = printer_app::pappl_own_function<void (*)(pappl_system_t*)>("_papplLogOpen");
    const std::string& path = printer_app::log_file();
    if (path.empty() || path == "-" || path == "syslog") {
        if (library != nullptr)
            library(system);
        return;
    }
    std::unique_lock<std::mutex> hold(g_lock);
    const auto known = g_descriptors.find(system);
    if (known == g_descriptors.end()) {
        // The first opening, from papplSystemCreate, before any client.
        hold.unlock();
        if (library != nullptr)
            library(system);
        const int descriptor = descriptor_of(path);
        hold.lock();
        g_descriptors[system] = descriptor;
        return;
    }
    // PAPPL logs to 2 if its first opening failed: it stays so, for reopening would close 2.
    const int descriptor = known->second;
    if (descriptor == NO_DESCRIPTOR)
        return;
    const int reopened = open(path.c_str(), LOG_FLAGS, LOG_MODE);
    if (reopened < 0) {
        restore_rotated_file(path, descriptor);
        return;
    }
    if (reopened != descriptor) {
        dup3(reopened, descriptor, O_CLOEXEC);
        close(reopened);
    }
}
