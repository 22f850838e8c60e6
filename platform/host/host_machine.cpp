#include "platform/host/host_process.h"
#include "platform/host/platform_port_io.h"
#include "platform/host/printer_output.h"

namespace {

// The simulated machine's printer cable. Its output has said why it failed; the job cannot go on
// printing, so the process ends here without handing over what is still held for the printer.
void print_or_abandon(const uint8_t* bytes, size_t count, void*)
{
    if (!write_to_printer_output(bytes, count))
        abandon_process(PRINTER_OUTPUT_FAILED);
}

}  // namespace

VirtualMachine g_virtual_machine(print_or_abandon, nullptr);
