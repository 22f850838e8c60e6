#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "port/host/posix_raw_file.h"
#include "port/platform/raw_file.h"

namespace {
int g_file = -1;
// The last bitmap opened, still known after it is closed: the printer output opens at the first
// byte handed over, which for a small job is after the end of the job.
struct stat g_identity;
bool g_identity_known = false;
}

bool raw_file_open(const char* path)
{
    do {
        g_file = open(path, O_RDONLY | O_CLOEXEC);
    } while (g_file < 0 && errno == EINTR);
    if (g_file < 0)
        return false;
    g_identity_known = fstat(g_file, &g_identity) == 0;
    // A directory opens for reading here, but not on DOS, and it holds no bytes to read: it is
    // refused as a file that cannot be opened.
    if (g_identity_known && S_ISDIR(g_identity.st_mode)) {
        raw_file_close();
        g_identity_known = false;
        return false;
    }
    return true;
}

int32_t raw_file_read(uint8_t* destination, uint16_t count)
{
    for (;;) {
        const ssize_t arrived = read(g_file, destination, count);
        if (arrived >= 0)
            return static_cast<int32_t>(arrived);
        if (errno != EINTR)
            return -1;
    }
}

bool raw_file_seek(FileOffset offset)
{
    static_assert(sizeof(off_t) == 8, "row positions need 64-bit file offsets");
    return offset <= static_cast<FileOffset>(INT64_MAX) && lseek(g_file, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

void raw_file_close()
{
    if (g_file >= 0)
        close(g_file);
    g_file = -1;
}

bool raw_file_is(const struct stat& other)
{
    return g_identity_known && g_identity.st_dev == other.st_dev && g_identity.st_ino == other.st_ino;
}
