// Mend of PAPPL: a printer that prints copies of every format says so. Defines
// _papplPrinterCopyAttributesNoLock. Found in and proven on PAPPL 1.3.1 (Debian 12), whose
// libpappl calls it through its PLT; 1.4 is not checked. Shown by
// Copies.ThePrinterSaysItPrintsCopiesOfEveryFormat (tests/printer_app/copies_test.cpp).
//
// PAPPL 1.3.1 answers copies-supported 1-1 to a Get-Printer-Attributes for PWG or Apple raster
// (printer-ipp.c: it does not print copies of a raster it streams), and its urf-supported has
// no CP entry, by which Apple raster clients tell a printer that prints copies. This printer
// prints the copies of a raster document from its pages kept as they arrived
// (kept_raster_pages.h), as it does those of every other format.
//
// _papplPrinterCopyAttributesNoLock adds one printer's attributes to a response, for
// Get-Printer-Attributes and the system's Get-Printers. The program defines a function of that
// name: the library's calls reach it, and it runs the library's own, then sets copies-supported
// to every count a job may ask for and adds the copies entry to urf-supported, in the
// attributes that call added. The same attributes get the printer's URIs paired with their
// security (printer_uri_pairs.cpp), a fault of their own mended through the same function.

#include <pappl/pappl.h>

#include <cstring>

#include "printer_app/documents/job_copies.h"
#include "printer_app/pappl_mends/added_attributes.h"
#include "printer_app/pappl_mends/printer_uri_pairs.h"
#include "printer_app/pappl_mends/pappl_own_function.h"

extern "C" void _papplPrinterCopyAttributesNoLock(pappl_printer_t* printer, pappl_client_t* client,
                                                  cups_array_t* ra, const char* format);

namespace {

using CopyAttributes = void (*)(pappl_printer_t*, pappl_client_t*, cups_array_t*, const char*);

// The copies entry Apple's own printers announce.
constexpr char URF_COPIES[] = "CP255";

int attribute_count(ipp_t* ipp)
{
    int count = 0;
    for (ipp_attribute_t* attribute = ippFirstAttribute(ipp); attribute != nullptr;
         attribute = ippNextAttribute(ipp))
        ++count;
    return count;
}

void say_copies_are_printed(ipp_t* response, int attributes_before)
{
    for (ipp_attribute_t* attribute : printer_app::attributes_added(response, attributes_before)) {
        const char* const name = ippGetName(attribute);
        if (std::strcmp(name, "copies-supported") == 0 && ippGetValueTag(attribute) == IPP_TAG_RANGE) {
            ippSetRange(response, &attribute, 0, 1, printer_app::MOST_COPIES);
        } else if (std::strcmp(name, "urf-supported") == 0 && !ippContainsString(attribute, URF_COPIES)) {
            // Copied from the printer's own attributes as constant strings, so the new one is too.
            ippSetString(response, &attribute, ippGetCount(attribute), URF_COPIES);
        }
    }
}

}  // namespace

extern "C" void _papplPrinterCopyAttributesNoLock(pappl_printer_t* printer, pappl_client_t* client,
                                                  cups_array_t* ra, const char* format)
{
    static const auto library = printer_app::pappl_own_function<CopyAttributes>("_papplPrinterCopyAttributesNoLock");
    if (library == nullptr)
        return;
    ipp_t* const response = papplClientGetResponse(client);
    const int before = response != nullptr ? attribute_count(response) : 0;
    library(printer, client, ra, format);
    if (response == nullptr)
        return;
    say_copies_are_printed(response, before);
    printer_app::pair_uris_and_up_time(client, response, before);
}
