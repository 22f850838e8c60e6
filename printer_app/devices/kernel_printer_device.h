#pragma once

#include <pappl/pappl.h>

#include <string>

namespace printer_app {

// The scheme of the kernel's printer character devices: a USB printer or USB-parallel adapter
// (/dev/usb/lp0, the USB printer class driver, major 180) or a parallel port (/dev/lp0, the lp
// driver, major 6), as lpdev:///dev/usb/lp0. Nothing else is written: not an ordinary file, not
// another driver's device (a terminal, /dev/null, a disk), and a FIFO only where the server
// allows FIFOs (allow_fifo_devices), for a program that reads the stream as the printer would.
// A URI a client sends must never reach anything else.
inline constexpr char KERNEL_PRINTER_SCHEME[] = "lpdev";

// Registers the scheme with PAPPL; `devices` then lists the printer devices present.
void add_kernel_printer_scheme();

// Whether FIFOs are taken as printer devices; off unless the server is started so.
void allow_fifo_devices(bool allowed);

// Why the file open on descriptor (an O_PATH descriptor will do: nothing is asked of the file
// but its status) is not a device the scheme writes to, as "'PATH' is ..."; empty when it is.
std::string printer_device_refusal(int descriptor, const std::string& path);

// Why a device URI a client asks a printer to be made with is refused, naming the URI; empty when
// it is not refused here. file: is always refused; an lpdev: URI must name an absolute path
// plainly (no "." or ".." part, no host but localhost, no query), which is all that can be
// told of it without looking at the file.
std::string device_uri_refusal(const char* device_uri);

// What the scheme's device said of its last write's failure (the path and the reason), for the job's
// message; empty when the device is not one of this scheme's or has not failed.
std::string kernel_printer_failure(pappl_device_t* device);

// Calls found with the path of each printer device that fits pattern (a glob(3) pattern) and is
// a printer device by printer_device_refusal, until found returns true; true if it did.
bool list_printer_devices(const char* pattern, bool (*found)(const std::string& path, int descriptor, void* data),
                          void* data);

}  // namespace printer_app
