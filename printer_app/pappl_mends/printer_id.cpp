#include "printer_app/pappl_mends/printer_id.h"

#include <algorithm>
#include <mutex>

#include "printer_app/pappl_mends/pappl_own_function.h"

// PAPPL 1.3.1: a printer created while the server runs (Create-Printer, the web page's "Add
// Printer", the command line's add) reports printer-id 0 until the server restarts.
// papplPrinterCreate puts the printer-id argument among the printer's attributes, and that
// argument is 0, "a new id", for a new printer: the id is chosen only afterwards, when the
// printer joins the system. The printer itself has its id, so the web page deletes it, but a
// client that asks the printer for its id (the command line's delete, which then says "Unable
// to get information for printer: successful-ok") has 0, which names no printer. (Printers
// loaded from the state are created with their ids and are right. 1.4 not checked here.)
//
// The program defines papplPrinterCreate, which PAPPL calls through its procedure linkage
// table wherever it creates a printer. For a new printer it chooses the id itself and hands it
// to PAPPL's own papplPrinterCreate, which then publishes it. PAPPL does not advance its own
// count for a printer given its id (papplSystemSetNextPrinterID is refused while the server
// runs), so the ids given are counted here and the saved state is told (state_file.cpp).

extern "C" pappl_printer_t* papplPrinterCreate(pappl_system_t* system, int printer_id, const char* printer_name,
                                               const char* driver_name, const char* device_id,
                                               const char* device_uri);

namespace printer_app {

namespace {

using PrinterCreation = pappl_printer_t* (*)(pappl_system_t*, int, const char*, const char*, const char*,
                                             const char*);

// Creations one at a time, so that two never choose the same id.
std::mutex g_lock;
int g_next_id = 1;  // past every id given or loaded in this process
// Set while this thread is inside the program's papplPrinterCreate.
thread_local bool t_creating = false;

void note_id(pappl_printer_t* printer, void* data)
{
    int& highest = *static_cast<int*>(data);
    highest = std::max(highest, papplPrinterGetID(printer));
}

int next_id_locked(pappl_system_t* system)
{
    int highest = 0;
    papplSystemIteratePrinters(system, note_id, &highest);
    return std::max({g_next_id, papplSystemGetNextPrinterID(system), highest + 1});
}

}  // namespace

void check_printer_id_mend(pappl_printer_t* printer)
{
    if (!t_creating)
        papplLogPrinter(printer, PAPPL_LOGLEVEL_WARN,
                        "Created without the program's papplPrinterCreate: added while the server runs, it reports "
                        "printer-id 0 until a restart.");
}

int next_printer_id(pappl_system_t* system)
{
    const std::lock_guard<std::mutex> hold(g_lock);
    return next_id_locked(system);
}

}  // namespace printer_app

extern "C" pappl_printer_t* papplPrinterCreate(pappl_system_t* system, int printer_id, const char* printer_name,
                                               const char* driver_name, const char* device_id,
                                               const char* device_uri)
{
    static const auto own = printer_app::pappl_own_function<printer_app::PrinterCreation>("papplPrinterCreate");
    if (own == nullptr)
        return nullptr;
    const std::lock_guard<std::mutex> hold(printer_app::g_lock);
    const int id = printer_id > 0 ? printer_id : printer_app::next_id_locked(system);
    printer_app::t_creating = true;
    pappl_printer_t* printer = own(system, id, printer_name, driver_name, device_id, device_uri);
    printer_app::t_creating = false;
    if (printer != nullptr)
        printer_app::g_next_id = std::max(printer_app::g_next_id, id + 1);
    return printer;
}
