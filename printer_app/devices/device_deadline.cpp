/*
 * Pushes blocks of bytes to a printer under an idle time limit, with a way for another thread to
 * end the push midway. Each gate pairs an atomic flag, which its loops check on every round, with
 * an eventfd that wakes a poll() already sleeping. A registry maps the open PAPPL device to its
 * gate, so callers that hold only the device can interrupt it, rearm it or ask why it failed. An
 * interruption stays in force until the gate is rearmed, so a job that follows a cancelled one
 * must rearm before it writes. The outcome of a write finally becomes the byte count or -1 with
 * errno that a PAPPL write callback returns.
 */
#include "printer_app/devices/device_deadline.h"

#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

namespace printer_app {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_timeout_seconds = DEFAULT_DEVICE_TIMEOUT_SECONDS;

// A device whose poll() always says it can be written (the parallel port driver has no poll of
// its own) but whose write still finds it busy is tried again after this long, not at once.
constexpr std::chrono::milliseconds BUSY_RETRY{20};

// Guards g_gates and every gate's device_. No write holds it while it waits, so an interruption
// can get in during a stuck write.
std::mutex g_registry_lock;
std::map<pappl_device_t*, WriteGate*> g_gates;  // the program's own devices, open now

// A device written in tries is asked again this often: an interruption is seen within it.
constexpr std::chrono::milliseconds LONGEST_TRY{250};

std::string no_data_words(std::chrono::seconds timeout)
{
    return "The printer took no data for " + std::to_string(timeout.count()) + " seconds";
}

bool set_non_blocking(int descriptor, int& error)
{
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0)) {
        error = errno;
        return false;
    }
    return true;
}

}  // namespace

void set_device_timeout(std::chrono::seconds timeout)
{
    g_timeout_seconds = static_cast<int>(timeout.count());
}

std::chrono::seconds device_timeout()
{
    return std::chrono::seconds(g_timeout_seconds.load());
}

WriteGate::WriteGate() : event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WriteGate::~WriteGate()
{
    {
        // interrupt_device_write() calls into the gate under this same lock, so a gate cannot be
        // destroyed halfway through being interrupted.
        const std::lock_guard<std::mutex> hold(g_registry_lock);
        if (device_ != nullptr)
            g_gates.erase(device_);
    }
    if (event_ >= 0)
        close(event_);
}

// Called before every write through write_through_gate(), so repeating it for the same device must
// be harmless: the entry is erased and put back. A gate given another device gives up its old
// entry first.
void WriteGate::serve(pappl_device_t* device)
{
    const std::lock_guard<std::mutex> hold(g_registry_lock);
    if (device_ != nullptr)
        g_gates.erase(device_);
    device_ = device;
    g_gates[device] = this;
}

void WriteGate::interrupt()
{
    // The flag goes up before the event, so a thread woken by the event finds it set when its loop
    // comes round.
    interrupted_ = true;
    const uint64_t one = 1;
    if (event_ >= 0 && ::write(event_, &one, sizeof one) < 0) {
        // The counter is already set: the interruption is seen all the same.
    }
}

void WriteGate::rearm()
{
    // One read takes the counter back to zero however many interruptions were added: after three,
    // it reads 3 and leaves 0. A count left behind would make every later poll() return at once.
    uint64_t count = 0;
    if (event_ >= 0 && ::read(event_, &count, sizeof count) < 0) {
        // Nothing was pending: the event is clear already.
    }
    interrupted_ = false;
}

std::string WriteGate::failure() const
{
    const std::lock_guard<std::mutex> hold(failure_lock_);
    return failure_;
}

void WriteGate::set_failure(std::string failure)
{
    const std::lock_guard<std::mutex> hold(failure_lock_);
    failure_ = std::move(failure);
}

// A descriptor of -1 means wait on the event alone, as a sleep that an interruption cuts short;
// the result is then 0. It is also 0 on a timeout, a signal or an interruption, so callers loop
// and check the flag and the time themselves.
short WriteGate::wait_for(int descriptor, short events, std::chrono::milliseconds timeout)
{
    pollfd watched[2] = {{descriptor, events, 0}, {event_, POLLIN, 0}};
    const int count = descriptor >= 0 ? 2 : 1;
    pollfd* first = descriptor >= 0 ? &watched[0] : &watched[1];
    // One wait lasts at most a second: with 59,400 ms left it sleeps 1,000 and the caller works
    // out the rest again. Should eventfd() have failed, poll() skips the negative descriptor and
    // the flag is still seen within that second.
    const int milliseconds = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1000));
    if (poll(first, static_cast<nfds_t>(count), milliseconds) <= 0)
        return 0;
    return descriptor >= 0 ? watched[0].revents : 0;
}

WriteGate::Outcome WriteGate::write(int descriptor, Descriptor kind, const uint8_t* bytes, size_t count, int& error)
{
    set_failure({});
    if (!set_non_blocking(descriptor, error))
        return Outcome::FAILED;
    const std::chrono::seconds timeout = device_timeout();
    // The time runs from the last byte the printer took, not from the start of the block: a
    // slow printer is not a stuck one.
    Clock::time_point idle_until = Clock::now() + timeout;
    bool said_writable = false;
    while (count > 0) {
        if (interrupted_)
            return Outcome::INTERRUPTED;
        // MSG_NOSIGNAL turns a connection closed by the printer into EPIPE instead of a SIGPIPE,
        // which would by default end the process. send() works on sockets only, hence write() for
        // a device file.
        const ssize_t written = kind == Descriptor::SOCKET ? send(descriptor, bytes, count, MSG_NOSIGNAL)
                                                           : ::write(descriptor, bytes, count);
        if (written > 0) {
            bytes += written;
            count -= static_cast<size_t>(written);
            idle_until = Clock::now() + timeout;
            said_writable = false;
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        // A write of zero bytes sets no errno, so EIO stands in for it. Only a device that is busy
        // goes on to the waiting below.
        if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            error = written == 0 ? EIO : errno;
            return Outcome::FAILED;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idle_until - Clock::now());
        if (left.count() <= 0) {
            set_failure(no_data_words(timeout));
            return Outcome::TIMED_OUT;
        }
        // poll() reported the device ready, yet the write just found it busy. Polling it again
        // would return at once and spin, so this round sleeps on the event only, and the next busy
        // write polls the device again.
        if (said_writable) {
            wait_for(-1, 0, std::min(left, BUSY_RETRY));
            said_writable = false;
        } else {
            // An error or hang-up counts as writable: the next write then fetches the real errno.
            said_writable = (wait_for(descriptor, POLLOUT, left) & (POLLOUT | POLLERR | POLLHUP)) != 0;
        }
    }
    return Outcome::WRITTEN;
}

WriteGate::Outcome WriteGate::write_in_tries(const Transfer& transfer, const uint8_t* bytes, size_t count, int& error)
{
    set_failure({});
    const std::chrono::seconds timeout = device_timeout();
    Clock::time_point idle_until = Clock::now() + timeout;
    while (count > 0) {
        if (interrupted_)
            return Outcome::INTERRUPTED;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idle_until - Clock::now());
        if (left.count() <= 0) {
            set_failure(no_data_words(timeout));
            return Outcome::TIMED_OUT;
        }
        size_t taken = 0;
        // A try that takes nothing is no failure; it only lets the idle time run on. With 100 ms
        // left the try gets 100 ms, not 250.
        if (!transfer(bytes, count, std::min(left, LONGEST_TRY), taken, error))
            return Outcome::FAILED;
        if (taken > 0) {
            // A count larger than what was offered would wrap the unsigned remainder round and run
            // past the buffer.
            taken = std::min(taken, count);
            bytes += taken;
            count -= taken;
            idle_until = Clock::now() + timeout;
        }
    }
    return Outcome::WRITTEN;
}

WriteGate::Outcome WriteGate::wait_ready(int descriptor, short events, Clock::time_point deadline)
{
    for (;;) {
        if (interrupted_)
            return Outcome::INTERRUPTED;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return Outcome::TIMED_OUT;
        // WRITTEN here means only that the descriptor is ready, or has an error for the caller's
        // next call to find.
        if ((wait_for(descriptor, events, left) & (events | POLLERR | POLLHUP)) != 0)
            return Outcome::WRITTEN;
    }
}

WriteGate::Outcome WriteGate::wait_writable(int descriptor, Clock::time_point deadline)
{
    return wait_ready(descriptor, POLLOUT, deadline);
}

WriteGate::Outcome WriteGate::wait_readable(int descriptor, std::chrono::milliseconds timeout)
{
    return wait_ready(descriptor, POLLIN, Clock::now() + timeout);
}

bool interrupt_device_write(pappl_device_t* device)
{
    const std::lock_guard<std::mutex> hold(g_registry_lock);
    const auto found = g_gates.find(device);
    if (found == g_gates.end())
        return false;
    found->second->interrupt();
    return true;
}

void rearm_device_writes(pappl_device_t* device)
{
    const std::lock_guard<std::mutex> hold(g_registry_lock);
    if (const auto found = g_gates.find(device); found != g_gates.end())
        found->second->rearm();
}

std::string device_write_failure(pappl_device_t* device)
{
    // The gate's failure lock is taken inside this one. set_failure() takes the failure lock
    // alone, so the two are never taken in the opposite order here.
    const std::lock_guard<std::mutex> hold(g_registry_lock);
    const auto found = g_gates.find(device);
    return found == g_gates.end() ? std::string() : found->second->failure();
}

ssize_t write_through_gate(WriteGate& gate, pappl_device_t* device, int descriptor, WriteGate::Descriptor kind,
                           const void* buffer, size_t bytes, const std::string& where, std::string* failure)
{
    gate.serve(device);
    int error = 0;
    const WriteGate::Outcome outcome = gate.write(descriptor, kind, static_cast<const uint8_t*>(buffer), bytes, error);
    return gate_write_result(gate, device, outcome, error, bytes, where, failure);
}

ssize_t gate_write_result(WriteGate& gate, pappl_device_t* device, WriteGate::Outcome outcome, int error,
                          size_t bytes, const std::string& where, std::string* failure)
{
    // A timeout's words stay in the gate, where device_write_failure() finds them; a system
    // failure's go to failure, since the gate's own are empty then. An interruption is not told to
    // PAPPL and leaves only ECANCELED.
    switch (outcome) {
    case WriteGate::Outcome::WRITTEN:
        return static_cast<ssize_t>(bytes);
    case WriteGate::Outcome::TIMED_OUT:
        papplDeviceError(device, "%s (%s).", gate.failure().c_str(), where.c_str());
        errno = ETIMEDOUT;
        return -1;
    case WriteGate::Outcome::INTERRUPTED:
        errno = ECANCELED;
        return -1;
    case WriteGate::Outcome::FAILED:
        break;
    }
    const std::string words = "Unable to write to " + where + ": " + std::strerror(error);
    if (failure != nullptr)
        *failure = words;
    papplDeviceError(device, "%s", words.c_str());
    errno = error;
    return -1;
}

}  // namespace printer_app
