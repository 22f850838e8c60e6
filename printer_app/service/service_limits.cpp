/*
 * Holds the process's one set of limits and the log file's name in file-level variables, which the
 * accessors hand out by reference. Options are parsed into a local table first and copied to the
 * shared limits only once the whole table has passed, so a bad value changes nothing. No lock
 * guards either variable, so both must be set before other threads read them.
 */
#include "printer_app/service/service_limits.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace printer_app {

namespace {

ServiceLimits g_limits;
std::string g_log_file;

// A whole number from lowest to highest, nothing else.
bool number_of(const char* value, long lowest, long highest, long& number)
{
    char* end = nullptr;
    // strtol never clears errno, so a leftover ERANGE would reject a good number. An empty value
    // leaves end at value and "12x" leaves it at the x: both fail.
    errno = 0;
    number = std::strtol(value, &end, 10);
    return end != value && *end == '\0' && errno != ERANGE && number >= lowest && number <= highest;
}

}  // namespace

const ServiceLimits& service_limits()
{
    return g_limits;
}

bool read_service_limits(int num_options, cups_option_t* options, const char* program)
{
    // PAPPL takes at most 32768 clients; a day is longer than any request should take.
    static constexpr long MOST_CONNECTIONS = 32768;
    static constexpr long MOST_SECONDS = 86400;
    struct Setting {
        const char* name;
        long highest;
        long number;
    };
    // The order counts, as the copies below pick entries by index. Each number starts as the
    // current limit, so an option not given keeps it.
    Setting settings[] = {{"max-connections-per-address", MOST_CONNECTIONS, g_limits.connections_per_address},
                          {"header-timeout", MOST_SECONDS, g_limits.header_time.count()},
                          {"document-timeout", MOST_SECONDS, g_limits.document_idle_time.count()},
                          {"page-render-timeout", MOST_SECONDS, g_limits.page_render_time.count()}};
    for (Setting& setting : settings) {
        const char* value = cupsGetOption(setting.name, num_options, options);
        if (value != nullptr && !number_of(value, 1, setting.highest, setting.number)) {
            std::fprintf(stderr, "%s: Bad '%s' value '%s': a whole number from 1 to %ld.\n", program, setting.name,
                         value, setting.highest);
            return false;
        }
    }
    g_limits.connections_per_address = static_cast<int>(settings[0].number);
    g_limits.header_time = std::chrono::seconds(settings[1].number);
    g_limits.document_idle_time = std::chrono::seconds(settings[2].number);
    g_limits.page_render_time = std::chrono::seconds(settings[3].number);
    return true;
}

void set_log_file(std::string path)
{
    g_log_file = std::move(path);
}

const std::string& log_file()
{
    return g_log_file;
}

}  // namespace printer_app
