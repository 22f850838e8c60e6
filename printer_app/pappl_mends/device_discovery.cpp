// Mend of PAPPL: listing devices without a DNS-SD daemon ends the server. Defines
// papplDeviceList. Found in and proven on PAPPL 1.3.1 (Debian 12), whose libpappl calls it
// through its PLT; the assertion is gone in PAPPL 1.4.5. Shown by the web interface's Add
// Printer page, opened with no Avahi daemon running, in
// WebInterface.APrinterAddedInTheBrowserPrintsTheTestCardAndItsJobCompletes (tests/web).
//
// Device discovery without a DNS-SD daemon. PAPPL 1.3.1 looks for network printers over DNS-SD
// whenever it lists devices (the `devices` command, the web interface's Add Printer page) and,
// when no Avahi daemon runs, passes Avahi a client it failed to create: Avahi's assertion ends
// the whole server. So this application's papplDeviceList, which takes the place of PAPPL's
// (see pappl_own_function.h), leaves DNS-SD out of the search when no daemon answers, and lists
// every other kind of device through PAPPL's own.
#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <pappl/pappl.h>

#include "printer_app/pappl_mends/pappl_own_function.h"

namespace {

bool dns_sd_daemon_answers()
{
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    if (poll == nullptr)
        return false;
    int error = 0;
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags{}, nullptr, nullptr, &error);
    const bool answers = client != nullptr;
    if (client != nullptr)
        avahi_client_free(client);
    avahi_simple_poll_free(poll);
    return answers;
}

}  // namespace

extern "C" bool papplDeviceList(pappl_devtype_t types, pappl_device_cb_t cb, void* data, pappl_deverror_cb_t err_cb,
                                void* err_data)
{
    using List = bool (*)(pappl_devtype_t, pappl_device_cb_t, void*, pappl_deverror_cb_t, void*);
    static const auto pappl_list = printer_app::pappl_own_function<List>("papplDeviceList");
    if (pappl_list == nullptr)
        return false;
    if ((types & PAPPL_DEVTYPE_DNS_SD) != 0 && !dns_sd_daemon_answers())
        types &= ~pappl_devtype_t{PAPPL_DEVTYPE_DNS_SD};
    return pappl_list(types, cb, data, err_cb, err_data);
}
