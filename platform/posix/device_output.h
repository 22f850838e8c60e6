#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

// A printer's far end on Linux: a file, a FIFO or a device (a USB-parallel adapter's /dev/usb/lp0,
// a kernel parallel port's /dev/lp0). It is opened when the first bytes arrive, so a job that
// prints nothing leaves it alone, and it is the job's alone from then on: an exclusive lock is
// taken before a regular file is emptied, and a second job waits for it. Bytes are written in the
// blocks they come in. A failure is kept with the path and the system's reason, never dropped.
class DeviceOutput {
public:
    enum class Failure : uint8_t { NONE, OPEN, WRITE };

    struct Options {
        // Told once, when another job holds the device and this one starts to wait for it.
        void (*waiting)(const char* path, void* context) = nullptr;
        // Not to wait for a device another job holds: the open fails (EBUSY), for a caller that
        // tries again later and must not be held meanwhile.
        bool busy_fails = false;
        // Asked before a regular file is emptied; true refuses the file (it is the picture
        // being printed, say), with refusal_reason as the failure's reason.
        bool (*refuses)(const struct stat& file) = nullptr;
        const char* refusal_reason = nullptr;
        void* context = nullptr;  // handed to waiting
        // A FIFO that nobody reads fails to open (ENXIO), as a printer that is not there,
        // instead of holding the job until a reader comes.
        bool fifo_needs_reader = false;
        // Only an output that is there already: a device that has gone is not made a file.
        bool must_exist = false;
    };

    // Nothing is opened here, and nothing is left to undo at the process's end but what the
    // system undoes itself: an output can be a process-wide object with no constructor run.
    constexpr DeviceOutput() = default;
    constexpr DeviceOutput(const char* path, Options options) : path_(path), options_(options) {}
    DeviceOutput(const DeviceOutput&) = delete;
    DeviceOutput& operator=(const DeviceOutput&) = delete;

    // Names the output, before the first write.
    void name(const char* path, Options options)
    {
        path_ = path;
        options_ = options;
    }

    // Opens the output now, if it is not open; false on a failure.
    bool open() { return is_open() || open_output(); }

    // Writes every byte, opening the output first if it is not open; false on a failure.
    bool write(const uint8_t* bytes, size_t count);

    // Closes the output, which gives the device up; false when the close reported a write error.
    bool close();

    bool is_open() const { return descriptor_ >= 0; }
    // The open output's file descriptor, for the device's own requests; -1 when not open.
    int descriptor() const { return descriptor_; }
    const char* path() const { return path_; }
    Failure failure() const { return failure_; }
    // What went wrong, in the system's words, or the refusal's.
    const char* reason() const;

private:
    bool open_output();
    bool take_device();
    bool fail(Failure failure, int error);

    const char* path_ = nullptr;
    Options options_;
    int descriptor_ = -1;
    Failure failure_ = Failure::NONE;
    int error_ = 0;
    bool refused_ = false;
};
