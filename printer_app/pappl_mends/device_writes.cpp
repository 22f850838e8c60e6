// Mend of PAPPL: a printer of one of PAPPL's own schemes (dnssd:, snmp:, usb:) that takes the
// connection and never reads holds its job, a cancel of it and the printer's whole queue for ever;
// a network one that never answers the connection holds the printer's lock, a cancel too, for
// 30 s at every try. Defines papplDeviceAddScheme2 and httpAddrConnect2. Found in and proven on
// PAPPL 1.3.1 (Debian 12), whose libpappl calls both through its PLT (objdump -R shows
// JUMP_SLOTs); 1.4 not checked. Shown by SnmpPrinterTest.* (tests/printer_app/network_device_test.cpp:
// a printer found through a real SNMP agent whose connection never reads, or is never answered);
// the USB write by WriteGateTries.* (tests/printer_app/write_gate_test.cpp) alone, since no USB
// bus is reachable where the tests run.
//
// PAPPL 1.3.1 writes to network printers in its static pappl_socket_write, a blocking write()
// retried on EINTR and EAGAIN for as long as it takes, and opens them with httpAddrConnect2 given
// 30 s and nothing to cancel it, holding the printer's lock; it writes to USB printers in
// pappl_usb_write, one libusb_bulk_transfer with no timeout (0, for ever). It registers the
// schemes through papplDeviceAddScheme2 (usb: through papplDeviceAddScheme, which calls it), so
// the program's definition is handed their callbacks and registers each with PAPPL's own list,
// read, status, supplies and ID callbacks and a write of the program's: through a WriteGate
// (device_deadline.h), as the program's socket: scheme writes, so the device timeout ends the job
// as the printer not taking data and a cancel ends the write within a quarter of a second. Its
// open and close, around PAPPL's, make and drop the gate, and a network connection is closed at
// its job's end as the socket: scheme's is (socket_device.h). A connection opened on a job's
// thread is given the time the program's socket: scheme gives one (job_connect_limit), not 30 s;
// every other caller's time is passed on unchanged.
//
// The write needs what PAPPL keeps in its device data, whose layout is 1.3.1's alone, which the
// version checks of the build and of the start-up guard (pappl_mend_check.cpp) hold to: for a
// network printer a _pappl_socket_t whose first member is the connected socket's `int fd`, used
// only once it is seen to be a connected TCP socket; for a USB printer a _pappl_usb_dev_t, whose
// libusb handle and bulk OUT endpoint are used only when they look like one. Otherwise the bytes
// go through PAPPL's own write.

#include <cups/http.h>
#include <libusb.h>
#include <netinet/in.h>
#include <pappl/pappl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "printer_app/devices/device_deadline.h"
#include "printer_app/pappl_mends/pappl_own_function.h"
#include "printer_app/devices/socket_device.h"

extern "C" {
void papplDeviceAddScheme2(const char* scheme, pappl_devtype_t dtype, pappl_devlist_cb_t list_cb,
                           pappl_devopen_cb_t open_cb, pappl_devclose_cb_t close_cb, pappl_devread_cb_t read_cb,
                           pappl_devwrite_cb_t write_cb, pappl_devstatus_cb_t status_cb,
                           pappl_devsupplies_cb_t supplies_cb, pappl_devid_cb_t id_cb);
http_addrlist_t* httpAddrConnect2(http_addrlist_t* addrlist, int* sock, int msec, int* cancel);
}

namespace {

// PAPPL's callbacks for a scheme whose writes go through a gate (in 1.3.1 its socket device's
// for dnssd: and snmp:, its USB device's for usb:).
struct PapplCallbacks {
    pappl_devopen_cb_t open = nullptr;
    pappl_devwrite_cb_t write = nullptr;
    pappl_devclose_cb_t close = nullptr;
};

struct GatedScheme {
    const char* scheme;
    pappl_devtype_t type;
};
constexpr GatedScheme GATED_SCHEMES[] = {
    {"dnssd", PAPPL_DEVTYPE_DNS_SD}, {"snmp", PAPPL_DEVTYPE_SNMP}, {"usb", PAPPL_DEVTYPE_USB}};

// The start of PAPPL 1.3.1's _pappl_usb_dev_t, the device data of a usb: printer.
struct PapplUsbDevice {
    libusb_device* device;
    libusb_device_handle* handle;
    int conf, origconf, iface, ifacenum, altset, write_endp, read_endp, protocol;
};

// A device open now: PAPPL's callbacks for its scheme, its gate, and where it is in words
// ("'10.0.0.5:9100'" once it is written to, "'usb://Maker/Model?serial=1'").
struct GatedDevice {
    PapplCallbacks pappl;
    printer_app::WriteGate gate;
    std::string where;
    bool usb = false;
};

std::mutex g_lock;
PapplCallbacks g_callbacks[std::size(GATED_SCHEMES)];
std::map<pappl_device_t*, std::unique_ptr<GatedDevice>> g_devices;

GatedDevice* gated_device(pappl_device_t* device)
{
    const std::lock_guard<std::mutex> hold(g_lock);
    const auto found = g_devices.find(device);
    return found == g_devices.end() ? nullptr : found->second.get();
}

// The connected TCP socket PAPPL's device data begins with (1.3.1's _pappl_socket_t), and the
// peer's address in words; -1 when the data is not that.
int connected_socket(pappl_device_t* device, std::string& where)
{
    const auto* data = static_cast<const int*>(papplDeviceGetData(device));
    if (data == nullptr)
        return -1;
    const int descriptor = *data;
    struct stat status {};
    int type = 0;
    socklen_t type_length = sizeof type;
    http_addr_t peer{};
    socklen_t peer_length = sizeof peer;
    if (descriptor < 0 || fstat(descriptor, &status) != 0 || !S_ISSOCK(status.st_mode) ||
        getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM ||
        getpeername(descriptor, &peer.addr, &peer_length) != 0 ||
        (peer.addr.sa_family != AF_INET && peer.addr.sa_family != AF_INET6))
        return -1;
    char address[256];
    where = std::string("'") + httpAddrString(&peer, address, sizeof address) + ":" +
            std::to_string(httpAddrPort(&peer)) + "'";
    return descriptor;
}

// The libusb handle and bulk OUT endpoint of an open usb: printer, or none when the device data
// does not look like 1.3.1's.
const PapplUsbDevice* usb_device(pappl_device_t* device)
{
    const auto* usb = static_cast<const PapplUsbDevice*>(papplDeviceGetData(device));
    if (usb == nullptr || usb->handle == nullptr || usb->write_endp <= 0 || usb->write_endp > 15)
        return nullptr;
    return usb;
}

int errno_of(int usb_error)
{
    switch (usb_error) {
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    case LIBUSB_ERROR_PIPE: return EPIPE;
    case LIBUSB_ERROR_BUSY: return EBUSY;
    case LIBUSB_ERROR_NO_MEM: return ENOMEM;
    default: return EIO;
    }
}

ssize_t usb_write(GatedDevice& gated, pappl_device_t* device, const PapplUsbDevice& usb, const void* buffer,
                  size_t bytes)
{
    const printer_app::WriteGate::Transfer transfer = [&usb](const uint8_t* from, size_t count,
                                                              std::chrono::milliseconds timeout, size_t& taken,
                                                              int& error) {
        int transferred = 0;
        // A timed-out transfer still says what the printer took before it.
        const int result = libusb_bulk_transfer(usb.handle, static_cast<unsigned char>(usb.write_endp),
                                                const_cast<uint8_t*>(from),
                                                static_cast<int>(std::min<size_t>(count, INT_MAX)), &transferred,
                                                static_cast<unsigned>(std::max<std::chrono::milliseconds::rep>(
                                                    timeout.count(), 1)));
        taken = transferred > 0 ? static_cast<size_t>(transferred) : 0;
        if (result == 0 || result == LIBUSB_ERROR_TIMEOUT)
            return true;
        error = errno_of(result);
        return false;
    };
    gated.gate.serve(device);
    int error = 0;
    const auto outcome = gated.gate.write_in_tries(transfer, static_cast<const uint8_t*>(buffer), bytes, error);
    return printer_app::gate_write_result(gated.gate, device, outcome, error, bytes, gated.where);
}

bool gated_open(pappl_device_t* device, const char* device_uri, const char* name)
{
    if (printer_app::refuse_open_letting_go())
        return false;
    PapplCallbacks pappl;
    {
        const std::lock_guard<std::mutex> hold(g_lock);
        for (size_t index = 0; device_uri != nullptr && index < std::size(GATED_SCHEMES); ++index) {
            const size_t length = std::strlen(GATED_SCHEMES[index].scheme);
            if (std::strncmp(device_uri, GATED_SCHEMES[index].scheme, length) == 0 && device_uri[length] == ':')
                pappl = g_callbacks[index];
        }
    }
    if (pappl.open == nullptr || !pappl.open(device, device_uri, name))
        return false;
    auto gated = std::make_unique<GatedDevice>();
    gated->pappl = pappl;
    gated->usb = std::strncmp(device_uri, "usb:", 4) == 0;
    if (gated->usb)
        gated->where = std::string("'") + device_uri + "'";
    {
        const std::lock_guard<std::mutex> hold(g_lock);
        g_devices[device] = std::move(gated);
    }
    printer_app::note_job_device(device);
    return true;
}

ssize_t gated_write(pappl_device_t* device, const void* buffer, size_t bytes)
{
    GatedDevice* const gated = gated_device(device);
    if (gated == nullptr)
        return -1;
    if (gated->usb) {
        const PapplUsbDevice* usb = usb_device(device);
        return usb == nullptr ? gated->pappl.write(device, buffer, bytes) : usb_write(*gated, device, *usb, buffer, bytes);
    }
    const int descriptor = connected_socket(device, gated->where);
    if (descriptor < 0)
        return gated->pappl.write(device, buffer, bytes);
    return printer_app::write_through_gate(gated->gate, device, descriptor, printer_app::WriteGate::Descriptor::SOCKET,
                                           buffer, bytes, gated->where);
}

void gated_close(pappl_device_t* device)
{
    std::unique_ptr<GatedDevice> gated;
    {
        const std::lock_guard<std::mutex> hold(g_lock);
        if (const auto found = g_devices.find(device); found != g_devices.end()) {
            gated = std::move(found->second);
            g_devices.erase(found);
        }
    }
    if (gated == nullptr)
        return;
    printer_app::forget_job_device(device);
    const PapplCallbacks pappl = gated->pappl;
    // The gate leaves the registry of interruptible devices before PAPPL frees the device.
    gated.reset();
    pappl.close(device);
}

}  // namespace

extern "C" void papplDeviceAddScheme2(const char* scheme, pappl_devtype_t dtype, pappl_devlist_cb_t list_cb,
                                      pappl_devopen_cb_t open_cb, pappl_devclose_cb_t close_cb,
                                      pappl_devread_cb_t read_cb, pappl_devwrite_cb_t write_cb,
                                      pappl_devstatus_cb_t status_cb, pappl_devsupplies_cb_t supplies_cb,
                                      pappl_devid_cb_t id_cb)
{
    using AddScheme = void (*)(const char*, pappl_devtype_t, pappl_devlist_cb_t, pappl_devopen_cb_t,
                               pappl_devclose_cb_t, pappl_devread_cb_t, pappl_devwrite_cb_t, pappl_devstatus_cb_t,
                               pappl_devsupplies_cb_t, pappl_devid_cb_t);
    static const auto pappl_add = printer_app::pappl_own_function<AddScheme>("papplDeviceAddScheme2");
    if (pappl_add == nullptr)
        return;
    for (size_t index = 0; scheme != nullptr && index < std::size(GATED_SCHEMES); ++index) {
        if (std::strcmp(scheme, GATED_SCHEMES[index].scheme) != 0 || dtype != GATED_SCHEMES[index].type ||
            open_cb == nullptr || write_cb == nullptr || close_cb == nullptr)
            continue;
        {
            const std::lock_guard<std::mutex> hold(g_lock);
            g_callbacks[index] = {open_cb, write_cb, close_cb};
        }
        open_cb = gated_open;
        write_cb = gated_write;
        close_cb = gated_close;
        break;
    }
    pappl_add(scheme, dtype, list_cb, open_cb, close_cb, read_cb, write_cb, status_cb, supplies_cb, id_cb);
}

extern "C" http_addrlist_t* httpAddrConnect2(http_addrlist_t* addrlist, int* sock, int msec, int* cancel)
{
    using Connect = http_addrlist_t* (*)(http_addrlist_t*, int*, int, int*);
    static const auto library = printer_app::pappl_own_function<Connect>("httpAddrConnect2");
    if (library == nullptr) {
        if (sock != nullptr)
            *sock = -1;
        return nullptr;
    }
    if (printer_app::connecting_for_a_job()) {
        const auto limit = static_cast<int>(printer_app::job_connect_limit().count());
        msec = msec < 0 ? limit : std::min(msec, limit);
    }
    return library(addrlist, sock, msec, cancel);
}
