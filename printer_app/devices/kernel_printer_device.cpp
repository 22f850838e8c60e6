#include "printer_app/devices/kernel_printer_device.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>

#include "printer_app/devices/device_deadline.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

namespace printer_app {

namespace {

inline constexpr const char* DEVICE_PATTERNS[] = {"/dev/usb/lp[0-9]*", "/dev/lp[0-9]*"};
// The kernel's majors of its printer drivers: the USB printer class driver's and the parallel
// port lp driver's.
inline constexpr unsigned USB_MAJOR = 180;
inline constexpr unsigned LP_MAJOR = 6;
// Major 180 is shared by the USB drivers that have no major of their own; the printer class
// driver's minors start at 0 and, unless the kernel hands minors out freely, stay below 16.
inline constexpr unsigned USB_PRINTER_MINORS = 16;

std::atomic<bool> g_fifos_allowed{false};

// The USB printer class driver answers this with the printer's IEEE 1284 device ID, its first
// two bytes a big-endian length that counts them too.
inline constexpr unsigned long usb_printer_device_id_request(unsigned length)
{
    return _IOC(_IOC_READ, 'P', 1, length);
}

// The device as voltena's own host program writes to one: opened for the job, taken for it
// alone, written in whole blocks, every failure with the path and the system's reason. While
// another job (a voltena command, say) has the device, the open fails as busy and PAPPL tries
// again later: the printer's queue is not held up meanwhile. A device URI that names something
// other than a printer device is opened as a printer that refuses every write, with the reason:
// nothing is opened, the job ends aborted with the reason as its message, and PAPPL does not
// try it again every few seconds for ever as it would a printer that is away.
struct KernelPrinter {
    std::string path;
    int descriptor = -1;
    std::string refusal;
    std::string failure;
    WriteGate gate;  // the device timeout, and the cancel of a job on a printer gone off line
};

std::mutex g_open_lock;
std::set<pappl_device_t*> g_open_devices;

// The USB printer class driver names its devices usb/lpN; the kernel says whose a minor of
// major 180 is in sysfs, where there is one.
bool usb_printer_minor(unsigned minor_number)
{
    std::ifstream uevent("/sys/dev/char/" + std::to_string(USB_MAJOR) + ":" + std::to_string(minor_number) +
                         "/uevent");
    if (!uevent)
        return minor_number < USB_PRINTER_MINORS;
    std::string line;
    while (std::getline(uevent, line)) {
        static constexpr char NAME[] = "DEVNAME=usb/lp";
        if (line.compare(0, sizeof NAME - 1, NAME) == 0)
            return line.size() > sizeof NAME - 1 &&
                   line.find_first_not_of("0123456789", sizeof NAME - 1) == std::string::npos;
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

// The file open on path_descriptor (O_PATH), opened again for writing: the same file whatever
// its path names by now. Without waiting: a FIFO with no reader fails at once, as a printer that
// is not there. Blocking afterwards: the printer sets the pace. Taken, it is the caller's alone
// (busy, EBUSY, while another holds it). -1 with errno on a failure.
int open_for_writing(int path_descriptor, const struct stat& looked_at, bool taken)
{
    const std::string self = "/proc/self/fd/" + std::to_string(path_descriptor);
    int descriptor;
    do {
        descriptor = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return -1;
    struct stat opened {};
    int error = 0;
    if (fstat(descriptor, &opened) != 0)
        error = errno;
    else if (opened.st_dev != looked_at.st_dev || opened.st_ino != looked_at.st_ino ||
             opened.st_rdev != looked_at.st_rdev)
        error = ESTALE;
    else if (const int flags = fcntl(descriptor, F_GETFL); flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0)
        error = errno;
    else if (taken && flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EINVAL)
        error = errno == EWOULDBLOCK ? EBUSY : errno;
    if (error != 0) {
        close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

std::string path_of(const char* device_uri)
{
    char scheme[32], userpass[256], host[256], resource[1024];
    int port = 0;
    if (httpSeparateURI(HTTP_URI_CODING_ALL, device_uri, scheme, sizeof scheme, userpass, sizeof userpass, host,
                        sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
        return {};
    if (host[0] != '\0' && strcasecmp(host, "localhost") != 0)
        return {};
    return resource;
}

// A path as a printer's is written: absolute, every part a name.
bool plain_absolute_path(const std::string& path)
{
    if (path.empty() || path[0] != '/' || path.find('?') != std::string::npos || path.find('#') != std::string::npos)
        return false;
    size_t start = 1;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

void register_open(pappl_device_t* device, KernelPrinter* printer)
{
    papplDeviceSetData(device, printer);
    const std::lock_guard<std::mutex> held(g_open_lock);
    g_open_devices.insert(device);
}

bool list_devices(pappl_device_cb_t found, void* data, pappl_deverror_cb_t, void*)
{
    struct Listing {
        pappl_device_cb_t found;
        void* data;
    } listing{found, data};
    for (const char* pattern : DEVICE_PATTERNS) {
        const bool stopped = list_printer_devices(
            pattern,
            [](const std::string& path, int descriptor, void* context) {
                const auto* wanted = static_cast<Listing*>(context);
                // The device ID is the USB printer class driver's to tell; the device is
                // opened for it only once it is known to be a printer.
                std::string device_id;
                struct stat status {};
                if (fstat(descriptor, &status) == 0 && major(status.st_rdev) == USB_MAJOR) {
                    if (const int writable = open_for_writing(descriptor, status, false); writable >= 0) {
                        device_id = device_id_of(writable);
                        close(writable);
                    }
                }
                const std::string uri = std::string(KERNEL_PRINTER_SCHEME) + "://" + path;
                const std::string info = "Printer device " + path;
                return wanted->found(info.c_str(), uri.c_str(), device_id.c_str(), wanted->data);
            },
            &listing);
        if (stopped)
            return true;
    }
    return false;
}

bool open_device(pappl_device_t* device, const char* device_uri, const char*)
{
    const std::string path = path_of(device_uri);
    auto* printer = new KernelPrinter;
    printer->path = path;
    std::string refused = device_uri_refusal(device_uri);
    if (refused.empty() && path.empty())
        refused = "Device URI '" + std::string(device_uri) + "' refused: it names no device";
    if (!refused.empty()) {
        printer->refusal = refused;
        papplDeviceError(device, "%s.", refused.c_str());
        register_open(device, printer);
        return true;
    }
    int path_descriptor;
    do {
        path_descriptor = open(path.c_str(), O_PATH | O_CLOEXEC);
    } while (path_descriptor < 0 && errno == EINTR);
    struct stat status {};
    if (path_descriptor < 0 || fstat(path_descriptor, &status) != 0) {
        papplDeviceError(device, "Unable to open printer device '%s': %s", path.c_str(), std::strerror(errno));
        if (path_descriptor >= 0)
            close(path_descriptor);
        delete printer;
        return false;
    }
    printer->refusal = printer_device_refusal(path_descriptor, path);
    if (!printer->refusal.empty()) {
        close(path_descriptor);
        papplDeviceError(device, "%s.", printer->refusal.c_str());
        register_open(device, printer);
        return true;
    }
    printer->descriptor = open_for_writing(path_descriptor, status, true);
    const int error = errno;
    close(path_descriptor);
    if (printer->descriptor < 0) {
        papplDeviceError(device, "Unable to open printer device '%s': %s", path.c_str(),
                         error == ESTALE ? "it changed while it was opened" : std::strerror(error));
        delete printer;
        return false;
    }
    register_open(device, printer);
    return true;
}

void close_device(pappl_device_t* device)
{
    auto* printer = static_cast<KernelPrinter*>(papplDeviceGetData(device));
    if (printer == nullptr)
        return;
    {
        const std::lock_guard<std::mutex> held(g_open_lock);
        g_open_devices.erase(device);
    }
    // Closing gives the device up; a device may report a failed write only now.
    if (printer->descriptor >= 0 && close(printer->descriptor) != 0 && errno != EINTR)
        papplDeviceError(device, "Unable to write to printer device '%s': %s", printer->path.c_str(),
                         std::strerror(errno));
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
    // The device may stay open from one job to the next: what it says is this write's failure.
    printer->failure.clear();
    if (!printer->refusal.empty()) {
        printer->failure = printer->refusal;
        papplDeviceError(device, "%s.", printer->refusal.c_str());
        errno = EPERM;
        return -1;
    }
    return write_through_gate(printer->gate, device, printer->descriptor, WriteGate::Descriptor::CHARACTER_DEVICE,
                              buffer, bytes, "printer device '" + printer->path + "'", &printer->failure);
}

pappl_preason_t device_status(pappl_device_t*)
{
    return PAPPL_PREASON_NONE;
}

char* device_id(pappl_device_t* device, char* buffer, size_t size)
{
    auto* printer = static_cast<KernelPrinter*>(papplDeviceGetData(device));
    if (printer == nullptr || printer->descriptor < 0 || size == 0)
        return nullptr;
    struct stat status {};
    if (fstat(printer->descriptor, &status) != 0 || major(status.st_rdev) != USB_MAJOR)
        return nullptr;
    const std::string id = device_id_of(printer->descriptor);
    if (id.empty())
        return nullptr;
    papplCopyString(buffer, id.c_str(), size);
    return buffer;
}

}  // namespace

void allow_fifo_devices(bool allowed)
{
    g_fifos_allowed = allowed;
}

std::string printer_device_refusal(int descriptor, const std::string& path)
{
    struct stat status {};
    if (fstat(descriptor, &status) != 0)
        return "'" + path + "' cannot be looked at: " + std::strerror(errno);
    const std::string named = "'" + path + "' is ";
    switch (status.st_mode & S_IFMT) {
    case S_IFCHR: {
        const unsigned major_number = major(status.st_rdev), minor_number = minor(status.st_rdev);
        if (major_number == LP_MAJOR || (major_number == USB_MAJOR && usb_printer_minor(minor_number)))
            return {};
        return named + "a character device of another driver (" + std::to_string(major_number) + ":" +
               std::to_string(minor_number) + "), not a printer's (USB printer 180, parallel port 6)";
    }
    case S_IFIFO:
        if (g_fifos_allowed)
            return {};
        return named + "a FIFO, which this server takes only when started with -o fifo-devices=allowed";
    case S_IFREG:
        return named + "an ordinary file, not a printer device";
    case S_IFDIR:
        return named + "a directory, not a printer device";
    case S_IFBLK:
        return named + "a block device (a disk), not a printer device";
    case S_IFSOCK:
        return named + "a socket, not a printer device";
    default:
        return named + "not a printer device";
    }
}

std::string device_uri_refusal(const char* device_uri)
{
    char scheme[32], userpass[256], host[256], resource[1024];
    int port = 0;
    if (device_uri == nullptr ||
        httpSeparateURI(HTTP_URI_CODING_ALL, device_uri, scheme, sizeof scheme, userpass, sizeof userpass, host,
                        sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
        return {};  // PAPPL refuses what it cannot read
    const std::string uri = device_uri;
    if (strcasecmp(scheme, "file") == 0)
        return "Device URI '" + uri + "' refused: this server prints to printers only, never to a file";
    if (strcasecmp(scheme, KERNEL_PRINTER_SCHEME) != 0)
        return {};
    if (userpass[0] != '\0' || port != 0 || (host[0] != '\0' && strcasecmp(host, "localhost") != 0))
        return "Device URI '" + uri + "' refused: an lpdev: device is a path on this machine, as lpdev:///dev/usb/lp0";
    if (!plain_absolute_path(resource))
        return "Device URI '" + uri + "' refused: the device's path must be absolute and plain, with no empty, '.' or '..' part";
    return {};
}

std::string kernel_printer_failure(pappl_device_t* device)
{
    {
        const std::lock_guard<std::mutex> held(g_open_lock);
        if (g_open_devices.count(device) == 0)
            return {};
    }
    const auto* printer = static_cast<const KernelPrinter*>(papplDeviceGetData(device));
    return printer == nullptr ? std::string() : printer->failure;
}

bool list_printer_devices(const char* pattern, bool (*found)(const std::string& path, int descriptor, void* data),
                          void* data)
{
    glob_t matches{};
    if (glob(pattern, 0, nullptr, &matches) != 0) {
        globfree(&matches);
        return false;
    }
    bool stop = false;
    for (size_t i = 0; i < matches.gl_pathc && !stop; ++i) {
        const std::string path = matches.gl_pathv[i];
        const int descriptor = open(path.c_str(), O_PATH | O_CLOEXEC);
        if (descriptor < 0)
            continue;
        struct stat status {};
        // A FIFO is never listed: it is a printer only for a test's server.
        if (fstat(descriptor, &status) == 0 && S_ISCHR(status.st_mode) && printer_device_refusal(descriptor, path).empty())
            stop = found(path, descriptor, data);
        close(descriptor);
    }
    globfree(&matches);
    return stop;
}

void add_kernel_printer_scheme()
{
    // PAPPL registers its own schemes (socket, usb, ...) on first use only if none is registered
    // yet, so they are brought in first, or the application's would be the only one
    // (add_socket_scheme brings them in when it runs first). PAPPL's file: scheme is not among
    // them (pappl_mends/no_file_devices.cpp).
    papplDeviceIsSupported("socket://localhost");
    papplDeviceAddScheme(KERNEL_PRINTER_SCHEME, PAPPL_DEVTYPE_CUSTOM_LOCAL, list_devices, open_device, close_device,
                         read_device, write_device, device_status, device_id);
}

}  // namespace printer_app
