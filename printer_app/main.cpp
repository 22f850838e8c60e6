#include <malloc.h>

#include <csignal>
#include <cstring>

#include <pappl/pappl.h>

#include "printer_app/application_system.h"
#include "printer_app/service/command_line_access.h"
#include "printer_app/service/command_line_copies.h"
#include "printer_app/devices/kernel_printer_device.h"
#include "printer_app/documents/pdf_document.h"
#include "printer_app/devices/socket_device.h"
#include "printer_app/voltena_driver.h"

int main(int argc, char** argv)
{
    // A PDF job's renderer, started by the server (pdf_document.h).
    if (argc == 3 && std::strcmp(argv[1], printer_app::PDF_RENDERER_COMMAND) == 0)
        printer_app::run_pdf_renderer(argv[2]);
    // A printer that hangs up must fail the write, and with it the job, not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    // Every job runs on a thread of its own, each with an allocator arena of its own. Left to
    // itself the allocator raises its threshold for mapping a block to the largest block freed,
    // a page buffer, and then keeps one freed page buffer in every arena: tens of megabytes
    // that never come back once many jobs have printed at once. A fixed threshold maps every
    // large block and returns it when freed.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    printer_app::CommandLineCopies command_line;
    if (!command_line.read(argc, argv))
        return 1;
    argc = command_line.argc();
    argv = command_line.argv();
    if (const int refused = printer_app::refuse_administration_by_others(argc, argv); refused >= 0)
        return refused;
    printer_app::set_command_line(argc, argv);
    // The program's socket scheme first: PAPPL keeps the first scheme of a name.
    printer_app::add_socket_scheme();
    printer_app::add_kernel_printer_scheme();
    // The main loop's footer is the fallback for a system that sets none (web_interface.cpp).
    return papplMainloop(argc, argv, VOLTENA_VERSION, "voltena-printer-app " VOLTENA_VERSION,
                         static_cast<int>(std::size(printer_app::g_voltena_drivers)),
                         printer_app::g_voltena_drivers, nullptr, printer_app::voltena_driver, nullptr, nullptr,
                         printer_app::create_system, nullptr, nullptr);
}
