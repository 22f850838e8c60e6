/*
 * Reads a file, device or pipe to its end with POSIX calls, growing the caller's vector as data
 * arrives, and turns a failed open or read into the system's error text.
 */
#include "preview/stream_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace preview {

namespace {

constexpr size_t READ_BLOCK = 1 << 20;

}  // namespace

std::string read_whole_file(const std::string& path, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    int descriptor;
    do {
        descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return std::strerror(errno);

    struct stat status {};
    if (fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        close(descriptor);
        return std::strerror(EISDIR);
    }
    // A regular file's size is only a first guess: a stream still being printed grows.
    if (S_ISREG(status.st_mode) && status.st_size > 0)
        bytes.reserve(static_cast<size_t>(status.st_size) + READ_BLOCK);

    // length counts the bytes really read. bytes is kept larger, with at least READ_BLOCK of room
    // behind length before each read, so its size means nothing until the final resize.
    size_t length = 0;
    for (;;) {
        if (bytes.size() - length < READ_BLOCK)
            bytes.resize(length + READ_BLOCK);
        const ssize_t got = read(descriptor, bytes.data() + length, bytes.size() - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // close may change errno, so the reason is saved first.
            const int error = errno;
            close(descriptor);
            bytes.clear();
            return std::strerror(error);
        }
        if (got == 0)
            break;
        length += static_cast<size_t>(got);
    }
    close(descriptor);
    bytes.resize(length);
    return {};
}

}  // namespace preview
