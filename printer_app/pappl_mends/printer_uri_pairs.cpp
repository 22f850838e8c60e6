// Mend of PAPPL: a client on the loopback address is told of one printer URI beside two URI
// security values, and a printer up for less than a second has been up 0 seconds. Part of the
// program's _papplPrinterCopyAttributesNoLock (copies_supported.cpp defines it and calls this).
// Found in and proven on PAPPL 1.3.1 (Debian 12); nothing is known of 1.4 here. Shown by
// PrinterDescription.TheUriAttributesPairUpAndTheUpTimeIsAboveZeroFromTheStart
// (tests/printer_app/printer_description_test.cpp) and the conformance suites.
//
// PAPPL 1.3.1 (printer-ipp.c) lists printer-uri-supported and uri-authentication-supported
// for each client as it comes: from the loopback address only the ipp:// URI and its "none",
// elsewhere an ipps:// URI beside it whenever TLS is on. uri-security-supported is made once for
// the printer, "none" and "tls" whenever TLS is on. IPP pairs the three value by value (RFC
// 8011 section 5.4.2), and ipp-1.1.test fails a loopback client on the mismatch. TLS works on
// the loopback address as anywhere, so such a client is told of the ipps:// URI too, with the
// authentication PAPPL gives it elsewhere. printer-up-time is counted in whole seconds from the
// printer's start, 0 in its first; IPP's range for it starts at 1.

#include "printer_app/pappl_mends/printer_uri_pairs.h"

#include <cstring>
#include <string>

#include "printer_app/pappl_mends/added_attributes.h"

namespace printer_app {

namespace {

// Whether a client on the loopback address is told of plain IPP alone while TLS is offered.
bool told_of_plain_ipp_alone(pappl_client_t* client)
{
    pappl_system_t* const system = papplClientGetSystem(client);
    return (papplSystemGetOptions(system) & PAPPL_SOPTIONS_NO_TLS) == 0 && !papplSystemGetTLSOnly(system) &&
           httpAddrLocalhost(httpGetAddress(papplClientGetHTTP(client)));
}

}  // namespace

void pair_uris_and_up_time(pappl_client_t* client, ipp_t* response, int attributes_before)
{
    ipp_attribute_t* up_time = nullptr;
    ipp_attribute_t* uris = nullptr;
    ipp_attribute_t* authentication = nullptr;
    for (ipp_attribute_t* attribute : attributes_added(response, attributes_before)) {
        const char* const name = ippGetName(attribute);
        if (std::strcmp(name, "printer-up-time") == 0 && ippGetValueTag(attribute) == IPP_TAG_INTEGER)
            up_time = attribute;
        else if (std::strcmp(name, "printer-uri-supported") == 0)
            uris = attribute;
        else if (std::strcmp(name, "uri-authentication-supported") == 0)
            authentication = attribute;
    }
    if (up_time != nullptr && ippGetInteger(up_time, 0) < 1)
        ippSetInteger(response, &up_time, 0, 1);
    if (!told_of_plain_ipp_alone(client))
        return;
    const char* const plain = uris != nullptr && ippGetCount(uris) == 1 ? ippGetString(uris, 0, nullptr) : nullptr;
    if (plain != nullptr && std::strncmp(plain, "ipp://", 6) == 0) {
        const std::string secure = "ipps" + std::string(plain + 3);
        ippSetString(response, &uris, 1, secure.c_str());
    }
    if (authentication != nullptr && ippGetCount(authentication) == 1)
        ippSetString(response, &authentication, 1,
                     papplSystemGetAuthService(papplClientGetSystem(client)) != nullptr ? "basic" : "none");
}

}  // namespace printer_app
