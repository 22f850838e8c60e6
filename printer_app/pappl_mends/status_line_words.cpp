// Mend of PAPPL: the `status` sub-command runs the date and the state's reasons together
// ("... 07:12:01 GMToffline."). Defines _papplLocPrintf. Found in and proven on PAPPL 1.3.1
// (Debian 12), whose libpappl calls it through its PLT; nothing is known of 1.4 here. Shown by
// PrinterDescription.StatusAndTheWebPageSayTheStateInWordsApart
// (tests/printer_app/printer_description_test.cpp).
//
// PAPPL 1.3.1's status line (mainloop-subcommands.c, _papplMainloopShowStatus) is the format
// "Running, %s since %s%s." with the reasons, joined by ", ", as its last argument and nothing
// between them and the date. _papplLocPrintf, which prints every line of the sub-commands, is
// PAPPL's own here but for that line, whose reasons get their ", ". PAPPL 1.3.1 loads no message
// catalogue for the command line (its loc.c leaves loc_load_default out), so its own prints each
// format as it stands, with a newline: so does this.

#include <pappl/pappl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" void _papplLocPrintf(FILE* file, const char* message, ...);

namespace {

constexpr char STATUS_LINE[] = "Running, %s since %s%s.";

}  // namespace

extern "C" void _papplLocPrintf(FILE* file, const char* message, ...)
{
    if (file == nullptr || message == nullptr)
        return;
    va_list arguments;
    va_start(arguments, message);
    if (std::strcmp(message, STATUS_LINE) == 0) {
        const char* const state = va_arg(arguments, const char*);
        const char* const since = va_arg(arguments, const char*);
        const char* const reasons = va_arg(arguments, const char*);
        const std::string after = reasons != nullptr && reasons[0] != '\0' ? std::string(", ") + reasons : "";
        std::fprintf(file, STATUS_LINE, state != nullptr ? state : "", since != nullptr ? since : "", after.c_str());
    } else {
        std::vfprintf(file, message, arguments);
    }
    va_end(arguments);
    std::putc('\n', file);
    // Each line out as it is written: a sub-command that ends abnormally (under the leak checker,
    // PAPPL's connection left open) still shows what it said.
    std::fflush(file);
}
