#pragma once

namespace printer_app {

// The scheme of the kernel's printer character devices: a USB printer or USB-parallel adapter
// (/dev/usb/lp0) or a parallel port (/dev/lp0), as lpdev:///dev/usb/lp0. A FIFO is taken too,
// for a program that reads the stream as the printer would. Nothing else: a URI a client sends
// must not reach an ordinary file.
inline constexpr char KERNEL_PRINTER_SCHEME[] = "lpdev";

// Registers the scheme with PAPPL; `devices` then lists the printer devices present.
void add_kernel_printer_scheme();

}  // namespace printer_app
