// Every attribute request of PAPPL 1.3.1 (Get-Printer-Attributes, Get-Jobs, Get-Job-Attributes,
// Get-System-Attributes, Get-Printers, the subscription ones) reads its requested-attributes
// with libcups's ippCreateRequestedArray, which expands every value, each group keyword such as
// "all" into all the names it stands for, into one sorted array, repeats and all; the time grows
// with the square of the request. One Get-Printer-Attributes with "all" 2,000 times took over a
// minute of the server's processor, 1,000 times 20 s, while once takes nothing measurable.
// Seen with PAPPL 1.3.1 and libcups 2.4.2; PAPPL 1.4 is not checked.
//
// _papplClientProcessIPP (client-ipp.c) is where the library starts on every IPP request, and it
// calls it through its procedure linkage table, so this definition takes its place: it refuses
// a list longer than any client sends, removes repeated values from the rest in one pass, and
// hands the request on to PAPPL's own.

#include <pappl/pappl.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "printer_app/pappl_mends/pappl_own_function.h"

extern "C" bool _papplClientProcessIPP(pappl_client_t* client);

namespace {

using ProcessIpp = bool (*)(pappl_client_t*);

// More than the attribute names and group keywords IPP has (a few hundred): no client asks for
// more.
constexpr int MOST_REQUESTED_ATTRIBUTES = 1024;

// Each name once, in the order first asked for: the list is rewritten in place, so the request's
// groups keep their order. The names kept go to the end of the list and the values before them
// are deleted: libcups 2.4's ippDeleteValues refuses a range that ends at the last value.
void remove_repeats(ipp_t* request, ipp_attribute_t* requested)
{
    const int count = ippGetCount(requested);
    std::unordered_set<std::string> seen;
    std::vector<std::string> kept;
    for (int i = 0; i < count; ++i) {
        const char* const value = ippGetString(requested, i, nullptr);
        if (value != nullptr && seen.insert(value).second)
            kept.emplace_back(value);
    }
    if (kept.size() == static_cast<size_t>(count))
        return;
    const int first_kept = count - static_cast<int>(kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        ippSetString(request, &requested, first_kept + static_cast<int>(i), kept[i].c_str());
    ippDeleteValues(request, &requested, 0, first_kept);
}

}  // namespace

extern "C" bool _papplClientProcessIPP(pappl_client_t* client)
{
    static const auto pappl_process = printer_app::pappl_own_function<ProcessIpp>("_papplClientProcessIPP");
    if (pappl_process == nullptr || client == nullptr)
        return false;
    ipp_t* const request = papplClientGetRequest(client);
    ipp_attribute_t* const requested =
        request != nullptr ? ippFindAttribute(request, "requested-attributes", IPP_TAG_KEYWORD) : nullptr;
    if (requested != nullptr) {
        if (ippGetCount(requested) > MOST_REQUESTED_ATTRIBUTES) {
            papplLogClient(client, PAPPL_LOGLEVEL_WARN,
                           "%s refused: requested-attributes has %d values, more than the %d taken.",
                           ippOpString(ippGetOperation(request)), ippGetCount(requested), MOST_REQUESTED_ATTRIBUTES);
            // PAPPL makes the IPP response only once it handles the request; the refusal is the
            // HTTP one, and the connection ends with it since any document sent is not read.
            http_t* const http = papplClientGetHTTP(client);
            httpSetKeepAlive(http, HTTP_KEEPALIVE_OFF);
            papplClientRespond(client, HTTP_STATUS_BAD_REQUEST, nullptr, nullptr, 0, 0);
            return false;
        }
        remove_repeats(request, requested);
    }
    return pappl_process(client);
}
