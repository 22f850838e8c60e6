// PAPPL 1.3.1 offers files as printer devices to every client, and the server runs as root:
//
// - Its own device schemes, registered together on first use, include file:, which writes to (or
//   makes a file in) any path the server may write. There is no way in 1.3.1 to take a scheme
//   away again (1.4 adds papplDeviceRemoveTypes), and registering one of that name first keeps
//   PAPPL from registering any of its own (socket:, usb:, ...).
// - papplDeviceIsSupported, which Create-Printer asks about the device URI, takes any file: URI
//   whose path the server may write, before and whatever the registered schemes say.
// - Create-Printer refuses an unsupported device URI as "Unsupported smi55357-device-uri uri
//   value.", which says neither which URI nor why.
//
// The library calls all three functions through its procedure linkage table (objdump -R shows a
// JUMP_SLOT for each), so the program's definitions below are the ones it reaches: file: is
// never registered, a file: URI (or an lpdev: URI that cannot name a device) is not supported,
// and the refusal's status message names the URI and the reason. A later PAPPL (its source after
// 1.4, read for this) still takes writable file: paths in papplDeviceIsSupported, but registers
// its schemes in a function of its own, not through _papplDeviceAddFileScheme: there,
// papplDeviceRemoveTypes(PAPPL_DEVTYPE_FILE) is the public way to drop file:.

#include <pappl/pappl.h>

#include <cstring>
#include <string>

#include "printer_app/devices/kernel_printer_device.h"
#include "printer_app/pappl_mends/pappl_own_function.h"

extern "C" {
void _papplDeviceAddFileScheme(void);
bool papplDeviceIsSupported(const char* uri);
void papplClientRespondIPPUnsupported(pappl_client_t* client, ipp_attribute_t* attr);
}

namespace {

// The last URI refused on this thread, and why: PAPPL answers Create-Printer's refusal on the
// thread that asked, right after asking.
struct Refusal {
    std::string uri;
    std::string reason;
};
thread_local Refusal t_refusal;

}  // namespace

void _papplDeviceAddFileScheme(void)
{
    // PAPPL's own registers file:; this registers nothing, and PAPPL goes on to its others.
}

bool papplDeviceIsSupported(const char* uri)
{
    if (uri == nullptr)
        return false;
    if (std::string reason = printer_app::device_uri_refusal(uri); !reason.empty()) {
        t_refusal = {uri, std::move(reason)};
        return false;
    }
    static const auto own = printer_app::pappl_own_function<bool (*)(const char*)>("papplDeviceIsSupported");
    return own != nullptr && own(uri);
}

void papplClientRespondIPPUnsupported(pappl_client_t* client, ipp_attribute_t* attr)
{
    static const auto own = printer_app::pappl_own_function<void (*)(pappl_client_t*, ipp_attribute_t*)>(
        "papplClientRespondIPPUnsupported");
    if (own != nullptr)
        own(client, attr);
    Refusal refusal = std::move(t_refusal);
    t_refusal = {};
    const char* name = attr != nullptr ? ippGetName(attr) : nullptr;
    const char* value = attr != nullptr ? ippGetString(attr, 0, nullptr) : nullptr;
    if (own == nullptr || (name != nullptr && value != nullptr && std::strcmp(name, "smi55357-device-uri") == 0 &&
                           refusal.uri == value && !refusal.reason.empty()))
        papplClientRespondIPP(client, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, "%s.",
                              refusal.reason.empty() ? "Unsupported attribute value" : refusal.reason.c_str());
}
