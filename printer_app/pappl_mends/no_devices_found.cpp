// Mend of PAPPL: `devices` that finds no device prints nothing and ends 0, which reads as a
// listing that did not run. Defines _papplMainloopShowDevices. Found in and proven on PAPPL 1.3.1
// (Debian 12), whose libpappl calls it through its PLT; nothing is known of 1.4 here. Shown by
// PrinterDescription.DevicesWithNoneFoundSaysSoAndWhatToCheck
// (tests/printer_app/printer_description_test.cpp).
//
// PAPPL 1.3.1's `devices` (mainloop-subcommands.c) lists every device its search finds, its URI
// a line (with --verbose its description and IEEE 1284 device id below it), and each error of
// the search as "NAME: message", all on standard output. This lists the devices the same way,
// gives the errors on standard error, so that standard output holds the devices alone, and,
// when the search found nothing, says so there too with what to check, and ends 1.

#include <pappl/pappl.h>

#include <cstdio>

extern "C" int _papplMainloopShowDevices(const char* base_name, int num_options, cups_option_t* options);

namespace {

struct Listing {
    bool verbose = false;
    int found = 0;
};

bool list_device(const char* device_info, const char* device_uri, const char* device_id, void* data)
{
    auto& listing = *static_cast<Listing*>(data);
    ++listing.found;
    std::puts(device_uri);
    if (device_info != nullptr && listing.verbose)
        std::printf("    %s\n", device_info);
    if (device_id != nullptr && listing.verbose)
        std::printf("    %s\n", device_id);
    return false;
}

void show_error(const char* message, void* data)
{
    std::fprintf(stderr, "%s: %s\n", static_cast<const char*>(data), message);
}

}  // namespace

extern "C" int _papplMainloopShowDevices(const char* base_name, int num_options, cups_option_t* options)
{
    Listing listing;
    listing.verbose = cupsGetOption("verbose", num_options, options) != nullptr;
    papplDeviceList(PAPPL_DEVTYPE_ALL, list_device, &listing, show_error, const_cast<char*>(base_name));
    if (listing.found > 0)
        return 0;
    std::fprintf(stderr,
                 "%s: No printer device was found: no kernel printer device (/dev/usb/lp*, /dev/lp*), USB printer "
                 "or network printer answered.\n"
                 "Check that the printer is switched on and connected, that the kernel's usblp or lp driver is "
                 "loaded (lsmod), and that this user may open /dev/usb/lp* and /dev/lp* (group lp). A printer on a "
                 "network print server is not looked for: add it with -v socket://HOST:9100.\n",
                 base_name);
    return 1;
}
