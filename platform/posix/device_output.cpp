#include "platform/posix/device_output.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

bool DeviceOutput::fail(Failure failure, int error)
{
    failure_ = failure;
    error_ = error;
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
    return false;
}

const char* DeviceOutput::reason() const
{
    if (refused_)
        return options_.refusal_reason != nullptr ? options_.refusal_reason : "refused";
    return failure_ == Failure::NONE ? "" : strerror(error_);
}

// One job at a time on a device: a job that finds it taken says so once and waits its turn. A
// signal that ends the process ends the wait; any other lets it go on.
bool DeviceOutput::take_device()
{
    if (flock(descriptor_, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno != EWOULDBLOCK && errno != EINTR)
        return errno == ENOLCK || errno == EINVAL;  // a file system without locks still prints
    if (options_.busy_fails) {
        errno = EBUSY;
        return false;
    }
    if (options_.waiting != nullptr)
        options_.waiting(path_, options_.context);
    for (;;) {
        if (flock(descriptor_, LOCK_EX) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

bool DeviceOutput::open_output()
{
    if (failure_ != Failure::NONE)
        return false;
    const int waits_for_reader = options_.fifo_needs_reader ? O_NONBLOCK : 0;
    const int creates = options_.must_exist ? 0 : O_CREAT;
    do {
        descriptor_ = ::open(path_, O_WRONLY | O_NOCTTY | O_CLOEXEC | creates | waits_for_reader, 0666);
    } while (descriptor_ < 0 && errno == EINTR);
    if (descriptor_ < 0)
        return fail(Failure::OPEN, errno);
    // Blocking from here on: the printer sets the pace.
    if (waits_for_reader != 0 && fcntl(descriptor_, F_SETFL, 0) != 0)
        return fail(Failure::OPEN, errno);
    if (!take_device())
        return fail(Failure::OPEN, errno);
    struct stat output;
    if (fstat(descriptor_, &output) != 0)
        return fail(Failure::OPEN, errno);
    if (!S_ISREG(output.st_mode))
        return true;
    // A regular file is emptied only once it is this job's, and known not to be refused.
    if (options_.refuses != nullptr && options_.refuses(output)) {
        refused_ = true;
        return fail(Failure::OPEN, 0);
    }
    if (ftruncate(descriptor_, 0) != 0)
        return fail(Failure::OPEN, errno);
    return true;
}

bool DeviceOutput::write(const uint8_t* bytes, size_t count)
{
    if (descriptor_ < 0 && !open_output())
        return false;
    while (count > 0) {
        const ssize_t written = ::write(descriptor_, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return fail(Failure::WRITE, written < 0 ? errno : EIO);
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

bool DeviceOutput::close()
{
    if (descriptor_ < 0)
        return failure_ == Failure::NONE;
    const int descriptor = descriptor_;
    descriptor_ = -1;
    // Closing releases the lock; a device may report a failed write only now.
    if (::close(descriptor) != 0 && errno != EINTR)
        return fail(Failure::WRITE, errno);
    return failure_ == Failure::NONE;
}
