#include "platform/host/platform_port_io.h"
#include "platform/host/printer_output.h"

VirtualMachine g_virtual_machine(write_to_printer_output, nullptr);
