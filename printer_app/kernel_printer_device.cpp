#include "printer_app/kernel_printer_device.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pappl/pappl.h>

#include "posix/device_output.h"
#include "printer_app/device_deadline.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace printer_app {

namespace {

inline constexpr const char* DEVICE_PATTERNS[] = {"/dev/usb/lp[0-9]*", "/dev/lp[0-9]*"};

// The USB printer class driver answers this with the printer's IEEE 1284 device ID, its first
// two bytes a big-endian length that counts them too.
inline constexpr unsigned long usb_printer_device_id_request(unsigned length)
{
    return _IOC(_IOC_READ, 'P', 1, length);
}

// The device as voltena's own host program writes to one: opened for the job, taken for it
// alone, written in whole blocks, every failure with the system's reason. While another job (a
// voltena command, say) has the device, the open fails as busy and PAPPL tries again later: the
// printer's queue is not held up meanwhile.
struct KernelPrinter {
    explicit KernelPrinter(std::string device_path) : path(std::move(device_path)) {}
    std::string path;
    DeviceOutput output;
    WriteGate gate;  // the device timeout, and the cancel of a job on a printer gone off line
};

// An ordinary file is never a printer here, even one put where the device was a moment ago.
bool refuse_ordinary_file(const struct stat&)
{
    return true;
}

bool named_like_printer_device(const std::string& path)
{
    for (const char* pattern : DEVICE_PATTERNS) {
        const std::string prefix(pattern, std::strchr(pattern, '[') - pattern);
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
            path.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
            return true;
    }
    return false;
}

std::string device_id_of(int descriptor)
{
    char reply[1024] = {};
    if (ioctl(descriptor, usb_printer_device_id_request(sizeof reply), reply) < 0)
        return {};
    size_t length = static_cast<size_t>(static_cast<uint8_t>(reply[0]) << 8 | static_cast<uint8_t>(reply[1]));
    if (length < 2 || length > sizeof reply)
        return {};
    return std::string(reply + 2, length - 2);
}

bool list_devices(pappl_device_cb_t found, void* data, pappl_deverror_cb_t, void*)
{
    for (const char* pattern : DEVICE_PATTERNS) {
        glob_t matches{};
        if (glob(pattern, 0, nullptr, &matches) != 0) {
            globfree(&matches);
            continue;
        }
        bool stop = false;
        for (size_t i = 0; i < matches.gl_pathc && !stop; ++i) {
            const std::string path = matches.gl_pathv[i];
            struct stat status {};
            if (stat(path.c_str(), &status) != 0 || !S_ISCHR(status.st_mode) || !named_like_printer_device(path))
                continue;
            std::string device_id;
            const int descriptor = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (descriptor >= 0) {
                device_id = device_id_of(descriptor);
                close(descriptor);
            }
            const std::string uri = std::string(KERNEL_PRINTER_SCHEME) + "://" + path;
            const std::string info = "Printer device " + path;
            stop = found(info.c_str(), uri.c_str(), device_id.c_str(), data);
        }
        globfree(&matches);
        if (stop)
            return true;
    }
    return false;
}

std::string path_of(const char* device_uri)
{
    char scheme[32], userpass[256], host[256], resource[1024];
    int port = 0;
    if (httpSeparateURI(HTTP_URI_CODING_ALL, device_uri, scheme, sizeof scheme, userpass, sizeof userpass, host,
                        sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
        return {};
    if (host[0] != '\0' && std::strcmp(host, "localhost") != 0)
        return {};
    return resource;
}

bool open_device(pappl_device_t* device, const char* device_uri, const char*)
{
    const std::string path = path_of(device_uri);
    struct stat status {};
    if (path.empty() || stat(path.c_str(), &status) != 0) {
        papplDeviceError(device, "Unable to open printer device '%s': %s", path.c_str(),
                         path.empty() ? "bad device URI" : std::strerror(errno));
        return false;
    }
    const bool fifo = S_ISFIFO(status.st_mode);
    if (!fifo && !(S_ISCHR(status.st_mode) && named_like_printer_device(path))) {
        papplDeviceError(device, "'%s' is not a printer device or FIFO.", path.c_str());
        return false;
    }
    auto* printer = new KernelPrinter(path);
    printer->output.name(printer->path.c_str(), DeviceOutput::Options{
                                                    .busy_fails = true,
                                                    .refuses = refuse_ordinary_file,
                                                    .refusal_reason = "not a printer device or FIFO",
                                                    // A FIFO with no reader refuses at once, as
                                                    // a printer that is not there.
                                                    .fifo_needs_reader = true,
                                                    .must_exist = true,
                                                });
    if (!printer->output.open()) {
        papplDeviceError(device, "Unable to open printer device '%s': %s", path.c_str(), printer->output.reason());
        delete printer;
        return false;
    }
    // What was opened must be what was looked at: a FIFO swapped for a link to a disk between
    // the look and the open must not be written.
    struct stat opened {};
    if (fstat(printer->output.descriptor(), &opened) != 0 || (opened.st_mode & S_IFMT) != (status.st_mode & S_IFMT) ||
        (!fifo && opened.st_rdev != status.st_rdev) || (fifo && opened.st_ino != status.st_ino)) {
        papplDeviceError(device, "'%s' changed while it was opened.", path.c_str());
        printer->output.close();
        delete printer;
        return false;
    }
    papplDeviceSetData(device, printer);
    return true;
}

void close_device(pappl_device_t* device)
{
    auto* printer = static_cast<KernelPrinter*>(papplDeviceGetData(device));
    if (printer == nullptr)
        return;
    if (!printer->output.close())
        papplDeviceError(device, "Unable to write to printer device '%s': %s", printer->path.c_str(),
                         printer->output.reason());
    delete printer;
    papplDeviceSetData(device, nullptr);
}

ssize_t read_device(pappl_device_t*, void*, size_t)
{
    return 0;  // the printer answers nothing
}

// Writes the whole block. The USB printer driver may take part of it at a time, and a printer
// that is out of paper or switched off makes it fail: that failure is the job's. A printer
// off line can instead leave the driver's write waiting for ever: the device timeout ends it.
ssize_t write_device(pappl_device_t* device, const void* buffer, size_t bytes)
{
    auto* printer = static_cast<KernelPrinter*>(papplDeviceGetData(device));
    if (printer == nullptr)
        return -1;
    if (!printer->output.is_open() && !printer->output.open()) {
        papplDeviceError(device, "Unable to write to printer device '%s': %s", printer->path.c_str(),
                         printer->output.reason());
        return -1;
    }
    printer->gate.serve(device);
    int error = 0;
    switch (printer->gate.write(printer->output.descriptor(), WriteGate::Descriptor::CHARACTER_DEVICE,
                                static_cast<const uint8_t*>(buffer), bytes, error)) {
    case WriteGate::Outcome::WRITTEN:
        return static_cast<ssize_t>(bytes);
    case WriteGate::Outcome::TIMED_OUT:
        papplDeviceError(device, "%s ('%s').", printer->gate.failure().c_str(), printer->path.c_str());
        errno = ETIMEDOUT;
        return -1;
    case WriteGate::Outcome::INTERRUPTED:
        errno = ECANCELED;
        return -1;
    case WriteGate::Outcome::FAILED:
        break;
    }
    papplDeviceError(device, "Unable to write to printer device '%s': %s", printer->path.c_str(),
                     std::strerror(error));
    errno = error;
    return -1;
}

pappl_preason_t device_status(pappl_device_t*)
{
    return PAPPL_PREASON_NONE;
}

char* device_id(pappl_device_t* device, char* buffer, size_t size)
{
    auto* printer = static_cast<KernelPrinter*>(papplDeviceGetData(device));
    if (printer == nullptr || size == 0)
        return nullptr;
    const std::string id = device_id_of(printer->output.descriptor());
    if (id.empty())
        return nullptr;
    papplCopyString(buffer, id.c_str(), size);
    return buffer;
}

}  // namespace

void add_kernel_printer_scheme()
{
    // PAPPL registers its own schemes (file, socket, usb, ...) on first use only if none is
    // registered yet, so they are brought in first, or the application's would be the only one
    // (add_socket_scheme brings them in when it runs first).
    papplDeviceIsSupported("socket://localhost");
    papplDeviceAddScheme(KERNEL_PRINTER_SCHEME, PAPPL_DEVTYPE_CUSTOM_LOCAL, list_devices, open_device, close_device,
                         read_device, write_device, device_status, device_id);
}

}  // namespace printer_app
