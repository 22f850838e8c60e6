#pragma once

#include <pappl/pappl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace printer_app {

// How long a printer may take no byte before its job ends as the printer not taking data: a
// printer that is off line, jammed or wedged holds a blocking write for ever, and with it the
// printer's queue. The server's device-timeout option sets it.
inline constexpr int DEFAULT_DEVICE_TIMEOUT_SECONDS = 60;
inline constexpr int LONGEST_DEVICE_TIMEOUT_SECONDS = 24 * 60 * 60;
void set_device_timeout(std::chrono::seconds timeout);
std::chrono::seconds device_timeout();

// Writes to one of the program's own devices with the device timeout, and lets the job's thread
// end a write in progress from outside (a cancelled job whose printer takes nothing). The
// descriptor is made non-blocking and every wait is a poll() that also watches the gate's own
// event, so an interruption ends the write at once whatever the printer does.
class WriteGate {
public:
    enum class Outcome { WRITTEN, TIMED_OUT, INTERRUPTED, FAILED };
    enum class Descriptor { SOCKET, CHARACTER_DEVICE };

    WriteGate();
    // Leaves the registry of interruptible devices, if it was in it.
    ~WriteGate();
    WriteGate(const WriteGate&) = delete;
    WriteGate& operator=(const WriteGate&) = delete;

    // From now on interrupt_device_write(device) reaches this gate.
    void serve(pappl_device_t* device);

    // Writes every byte; on FAILED, error is the system's errno.
    Outcome write(int descriptor, Descriptor kind, const uint8_t* bytes, size_t count, int& error);
    // One try at handing bytes to a device that has no descriptor to wait on (a USB printer
    // through libusb): it takes at most timeout and says in taken how many bytes the printer
    // took, none when it took nothing in that time; false, with error an errno, when the device
    // failed.
    using Transfer = std::function<bool(const uint8_t* bytes, size_t count, std::chrono::milliseconds timeout,
                                        size_t& taken, int& error)>;
    // Writes every byte in tries of at most a quarter of a second, so that the device timeout and
    // an interruption end the write as they end write()'s.
    Outcome write_in_tries(const Transfer& transfer, const uint8_t* bytes, size_t count, int& error);
    // Waits until the descriptor can be written (a connection made) or the deadline passes.
    Outcome wait_writable(int descriptor, std::chrono::steady_clock::time_point deadline);
    // Waits until the descriptor has bytes to read, at most timeout.
    Outcome wait_readable(int descriptor, std::chrono::milliseconds timeout);

    // Ends the write in progress and every one after it: they return INTERRUPTED.
    void interrupt();
    // Lets writes through again, for the next job on a device that stays open.
    void rearm();
    bool interrupted() const { return interrupted_; }

    // The last failure, in words for the job's message ("The printer took no data for 60
    // seconds"); empty when there was none.
    std::string failure() const;
    void set_failure(std::string failure);

private:
    // Waits for events on descriptor or the interruption, at most timeout; the events seen.
    short wait_for(int descriptor, short events, std::chrono::milliseconds timeout);
    // Waits until descriptor has one of events, the deadline passes or the gate is interrupted.
    Outcome wait_ready(int descriptor, short events, std::chrono::steady_clock::time_point deadline);

    int event_ = -1;  // an eventfd, readable once interrupted
    std::atomic<bool> interrupted_ = false;
    pappl_device_t* device_ = nullptr;
    mutable std::mutex failure_lock_;
    std::string failure_;
};

// A device's write callback through its gate: the bytes written, or -1 with errno set and the
// failure told to PAPPL (papplDeviceError) naming the device as where says it ("'/dev/usb/lp0'",
// "host:9100"). failure, when given, keeps the words of a write the system failed.
ssize_t write_through_gate(WriteGate& gate, pappl_device_t* device, int descriptor, WriteGate::Descriptor kind,
                           const void* buffer, size_t bytes, const std::string& where,
                           std::string* failure = nullptr);
// The same for a write made through the gate by other means: what a write callback returns for
// outcome (error its errno when FAILED).
ssize_t gate_write_result(WriteGate& gate, pappl_device_t* device, WriteGate::Outcome outcome, int error,
                          size_t bytes, const std::string& where, std::string* failure = nullptr);

// Ends the write in progress on one of the program's own devices (socket://, lpdev:); false for
// a device of PAPPL's own, whose writes cannot be ended.
bool interrupt_device_write(pappl_device_t* device);
// Lets the writes of one of the program's own devices through again after an interruption: a
// job's output starts so, since PAPPL may keep the device open from one job to the next.
void rearm_device_writes(pappl_device_t* device);
// Why the last write to one of the program's own devices failed, in words for the job's
// message; empty for another device or when nothing failed.
std::string device_write_failure(pappl_device_t* device);

}  // namespace printer_app
