// Mend of PAPPL: a job whose network printer is being looked for holds the printer's lock for as
// long as the search takes. Defines papplDeviceOpen. Found in and proven on PAPPL 1.3.1 (Debian
// 12), whose libpappl calls it through its PLT (objdump -R shows a JUMP_SLOT); 1.4 not checked.
// Shown by SnmpPrinterTest.ACancelWhileThePrinterIsBeingFoundEndsTheJobWithinAMoment and
// DnssdPrinterTest.ACancelWhileThePrintersNameIsResolvedEndsTheJobWithinAMoment
// (tests/printer_app/network_device_test.cpp: printers found through a real SNMP agent and a real
// Avahi daemon).
//
// PAPPL 1.3.1 opens a job's device holding the printer's lock. An snmp: printer is looked for by
// broadcasting and waiting until 2 s pass with no new answer (4 s at least), a dnssd: one by
// resolving its name for up to 30 s, then either is connected to. Meanwhile every request that
// names the printer or its jobs waits, a cancel up to 7 s (33 s for dnssd:), and so does the
// main loop when it saves the state, taking no new connection at all.
//
// Here the job's thread looks for the printer before PAPPL starts the job (find_printer_first):
// PAPPL's own open runs on a thread of its own while the job, still pending, waits for it with
// no lock held, so a cancel or hold ends the wait at once; when PAPPL then opens the device, it
// is handed the one found. An open with no search done (PAPPL trying again after the printer
// was not found) starts one and returns none, PAPPL waiting 5 s without the lock before it asks
// again. One search at most runs for a printer and device; what it finds when no job wants it
// any longer is closed.

#include "printer_app/pappl_mends/cancel_while_finding_printer.h"

#include <pappl/pappl.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "printer_app/devices/socket_device.h"
#include "printer_app/pappl_mends/job_starts.h"
#include "printer_app/pappl_mends/pappl_own_function.h"

namespace {

using PapplOpen = pappl_device_t* (*)(const char*, const char*, pappl_deverror_cb_t, void*);

constexpr std::chrono::milliseconds CANCEL_CHECK_INTERVAL{50};

PapplOpen pappl_open()
{
    static const auto own = printer_app::pappl_own_function<PapplOpen>("papplDeviceOpen");
    return own;
}

// The schemes whose open looks for the printer first.
bool searched_for(const char* device_uri)
{
    return device_uri != nullptr &&
           (std::strncmp(device_uri, "snmp:", 5) == 0 || std::strncmp(device_uri, "dnssd:", 6) == 0);
}

// One open of a printer's device by PAPPL, on a thread of its own.
struct Search {
    bool done = false;
    bool wanted = true;  // by a job of the printer, which takes what is found
    pappl_device_t* device = nullptr;
};

using SearchKey = std::pair<const pappl_printer_t*, std::string>;

// Never destroyed: a search may still run as the process ends.
struct Searches {
    std::mutex lock;
    std::condition_variable ended;
    std::map<SearchKey, std::shared_ptr<Search>> all;
};

Searches& searches()
{
    static Searches* const searches = new Searches;
    return *searches;
}

// PAPPL's own open, its errors logged as PAPPL logs a job's device's, on a thread counted among
// the jobs' so that the system outlives it.
void run_search(SearchKey key, std::string name, pappl_system_t* system, std::shared_ptr<Search> search)
{
    const printer_app::JobThread counted;
    pappl_device_t* device = nullptr;
    {
        const printer_app::ConnectingForAJob connecting;
        device = pappl_open()(key.second.c_str(), name.c_str(), papplLogDevice, system);
    }
    Searches& searches = ::searches();
    {
        const std::lock_guard<std::mutex> hold(searches.lock);
        search->done = true;
        if (search->wanted) {
            search->device = std::exchange(device, nullptr);
        } else if (const auto found = searches.all.find(key); found != searches.all.end() && found->second == search) {
            searches.all.erase(found);
        }
    }
    searches.ended.notify_all();
    if (device != nullptr)
        papplDeviceClose(device);
}

// The printer's search for its device, begun now if none is under way; searches.lock is held.
std::shared_ptr<Search> search_for(Searches& searches, pappl_job_t* job, const char* device_uri)
{
    SearchKey key{papplJobGetPrinter(job), device_uri};
    std::shared_ptr<Search>& search = searches.all[key];
    if (search == nullptr) {
        search = std::make_shared<Search>();
        const char* const name = papplJobGetName(job);
        std::thread(run_search, key, std::string(name != nullptr ? name : ""),
                    papplPrinterGetSystem(papplJobGetPrinter(job)), search)
            .detach();
    }
    search->wanted = true;
    return search;
}

// What is found for the printer is no job's; searches.lock is held. Returns a device to close.
pappl_device_t* give_up(Searches& searches, const SearchKey& key)
{
    const auto found = searches.all.find(key);
    if (found == searches.all.end())
        return nullptr;
    const std::shared_ptr<Search> search = found->second;
    search->wanted = false;
    if (!search->done)
        return nullptr;  // closed as it ends
    searches.all.erase(found);
    return std::exchange(search->device, nullptr);
}

}  // namespace

namespace printer_app {

bool find_printer_first(pappl_job_t* job)
{
    pappl_printer_t* const printer = papplJobGetPrinter(job);
    const std::string device_uri = papplPrinterGetDeviceURI(printer);
    // PAPPL opens no device while it keeps the last one open.
    if (!searched_for(device_uri.c_str()) || job_device_open(printer))
        return true;
    pappl_system_t* const system = papplPrinterGetSystem(printer);
    Searches& searches = ::searches();
    std::unique_lock<std::mutex> hold(searches.lock);
    const std::shared_ptr<Search> search = search_for(searches, job, device_uri.c_str());
    for (;;) {
        if (search->done)
            return true;
        hold.unlock();
        const bool goes_on = papplJobGetState(job) == IPP_JSTATE_PENDING && !papplPrinterIsDeleted(printer) &&
                             papplSystemIsRunning(system);
        hold.lock();
        if (!goes_on)
            break;
        searches.ended.wait_for(hold, CANCEL_CHECK_INTERVAL);
    }
    pappl_device_t* const unwanted = give_up(searches, {printer, device_uri});
    hold.unlock();
    if (unwanted != nullptr)
        papplDeviceClose(unwanted);
    papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Left while its printer was being looked for.");
    return false;
}

void let_go_of_found_printer(pappl_printer_t* printer)
{
    Searches& searches = ::searches();
    std::vector<pappl_device_t*> unwanted;
    {
        const std::lock_guard<std::mutex> hold(searches.lock);
        std::vector<SearchKey> keys;
        for (const auto& [key, search] : searches.all) {
            if (key.first == printer)
                keys.push_back(key);
        }
        for (const SearchKey& key : keys) {
            if (pappl_device_t* const device = give_up(searches, key); device != nullptr)
                unwanted.push_back(device);
        }
    }
    for (pappl_device_t* device : unwanted)
        papplDeviceClose(device);
}

}  // namespace printer_app

extern "C" pappl_device_t* papplDeviceOpen(const char* device_uri, const char* name, pappl_deverror_cb_t err_cb,
                                           void* err_data)
{
    if (pappl_open() == nullptr)
        return nullptr;
    pappl_job_t* const job = printer_app::this_threads_job();
    if (job == nullptr || !searched_for(device_uri))
        return pappl_open()(device_uri, name, err_cb, err_data);
    // Asked while the program has PAPPL let go of the device left open (socket_device.h).
    if (printer_app::refuse_open_letting_go())
        return nullptr;
    Searches& searches = ::searches();
    std::unique_lock<std::mutex> hold(searches.lock);
    const SearchKey key{papplJobGetPrinter(job), device_uri};
    const auto found = searches.all.find(key);
    if (found == searches.all.end() || !found->second->done) {
        search_for(searches, job, device_uri);
        hold.unlock();
        papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Looking for the printer '%s'.", device_uri);
        return nullptr;
    }
    // Not found: the search logged why.
    pappl_device_t* const device = found->second->device;
    searches.all.erase(found);
    hold.unlock();
    if (device != nullptr)
        printer_app::note_job_device(device);
    return device;
}
