#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "platform/interfaces/raw_file.h"
#include "platform/posix/posix_raw_file.h"

// The host program reads one bitmap at a time: its read-ahead below serves the file open.
namespace {
// The last bitmap opened, still known after it is closed: the printer output opens at the first
// byte handed over, which for a small job is after the end of the job.
struct stat g_identity;
bool g_identity_known = false;
}

bool raw_file_open(const char* path, RawFile& file)
{
    do {
        file = open(path, O_RDONLY | O_CLOEXEC);
    } while (file < 0 && errno == EINTR);
    if (file < 0)
        return false;
    g_identity_known = fstat(file, &g_identity) == 0;
    // A directory opens for reading here, but not on DOS, and it holds no bytes to read: it is
    // refused as a file that cannot be opened.
    if (g_identity_known && S_ISDIR(g_identity.st_mode)) {
        raw_file_close(file);
        g_identity_known = false;
        return false;
    }
    return true;
}

// A system read costs far more than a copy, so bytes read straight on come from the system in
// blocks much larger than the job's buffer. Right after a seek only what is asked is read: a
// picture stored top row first seeks to every row.
namespace {

constexpr size_t READ_AHEAD_SIZE = 64 * 1024;
uint8_t g_read_ahead[READ_AHEAD_SIZE];
size_t g_ahead_start = 0;
size_t g_ahead_end = 0;
bool g_reading_on = false;

ssize_t read_from_system(RawFile file, uint8_t* destination, size_t count)
{
    for (;;) {
        const ssize_t arrived = read(file, destination, count);
        if (arrived >= 0 || errno != EINTR)
            return arrived;
    }
}

}  // namespace

int32_t raw_file_read(RawFile file, uint8_t* destination, uint16_t count)
{
    if (g_ahead_start == g_ahead_end) {
        if (!g_reading_on) {
            g_reading_on = true;
            const ssize_t arrived = read_from_system(file, destination, count);
            return arrived < 0 ? -1 : static_cast<int32_t>(arrived);
        }
        const ssize_t arrived = read_from_system(file, g_read_ahead, READ_AHEAD_SIZE);
        if (arrived <= 0)
            return arrived < 0 ? -1 : 0;
        g_ahead_start = 0;
        g_ahead_end = static_cast<size_t>(arrived);
    }
    const size_t held = g_ahead_end - g_ahead_start;
    const size_t taken = count < held ? count : held;
    memcpy(destination, g_read_ahead + g_ahead_start, taken);
    g_ahead_start += taken;
    return static_cast<int32_t>(taken);
}

bool raw_file_seek(RawFile file, FileOffset offset)
{
    static_assert(sizeof(off_t) == 8, "row positions need 64-bit file offsets");
    // A pipe refuses the seek and keeps what was read ahead: the job then reads forward.
    if (offset > static_cast<FileOffset>(INT64_MAX) || lseek(file, static_cast<off_t>(offset), SEEK_SET) < 0)
        return false;
    g_ahead_start = g_ahead_end = 0;
    g_reading_on = false;
    return true;
}

void raw_file_close(RawFile file)
{
    close(file);
    g_ahead_start = g_ahead_end = 0;
    g_reading_on = false;
}

bool raw_file_is(const struct stat& other)
{
    return g_identity_known && g_identity.st_dev == other.st_dev && g_identity.st_ino == other.st_ino;
}
