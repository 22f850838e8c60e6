// Mend of PAPPL: the web pages end a printer's state with two full stops ("Idle, 0 jobs,
// Offline.."). Defines papplClientGetLocString. Found in and proven on PAPPL 1.3.1 (Debian 12),
// whose libpappl calls it through its PLT; nothing is known of 1.4 here. Shown by
// PrinterDescription.StatusAndTheWebPageSayTheStateInWordsApart
// (tests/printer_app/printer_description_test.cpp).
//
// PAPPL 1.3.1 writes a printer's state on its pages (printer-webif.c) as the state, its jobs and
// each of its reasons joined by ", " and ends the line with ".", while its catalogues give each
// reason as a sentence that has a full stop of its own ("printer-state-reasons.offline" is
// "Offline."). So a reason's words are given here without their full stop; every other string
// is PAPPL's own. The stripped words are kept, one copy for each reason and language, as PAPPL
// keeps its own for as long as the program runs.

#include <pappl/pappl.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "printer_app/pappl_mends/pappl_own_function.h"

extern "C" const char* papplClientGetLocString(pappl_client_t* client, const char* s);

namespace {

constexpr char REASON_PREFIX[] = "printer-state-reasons.";

// The localized words without their full stop, by the words as PAPPL gives them.
const char* without_full_stop(const char* words)
{
    static std::mutex lock;
    static std::map<std::string, std::string> kept;
    const std::lock_guard<std::mutex> hold(lock);
    auto found = kept.find(words);
    if (found == kept.end())
        found = kept.emplace(words, std::string(words, std::strlen(words) - 1)).first;
    return found->second.c_str();
}

}  // namespace

extern "C" const char* papplClientGetLocString(pappl_client_t* client, const char* s)
{
    using GetLocString = const char* (*)(pappl_client_t*, const char*);
    static const auto library = printer_app::pappl_own_function<GetLocString>("papplClientGetLocString");
    if (library == nullptr)
        return s;
    const char* const words = library(client, s);
    if (s == nullptr || words == nullptr || std::strncmp(s, REASON_PREFIX, sizeof REASON_PREFIX - 1) != 0 ||
        std::strcmp(words, s) == 0)
        return words;
    const size_t length = std::strlen(words);
    return length > 1 && words[length - 1] == '.' ? without_full_stop(words) : words;
}
