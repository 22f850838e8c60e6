#include "printer_app/application_system.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "printer/printer_commands.h"
#include "printer_app/documents/bmp_document.h"
#include "printer_app/devices/device_deadline.h"
#include "printer_app/devices/device_watch.h"
#include "printer_app/documents/image_document.h"
#include "printer_app/documents/pdf_document.h"
#include "printer_app/devices/kernel_printer_device.h"
#include "printer_app/service/peer_identity.h"
#include "printer_app/pappl_mends/guard/pappl_mend_check.h"
#include "printer_app/service/state_file.h"
#include "printer_app/documents/unprinted_formats.h"
#include "printer_app/service/service_limits.h"
#include "printer_app/voltena_driver.h"
#include "printer_app/pappl_mends/web_access.h"
#include "printer_app/web/page_pictures.h"
#include "printer_app/web/web_interface.h"

namespace printer_app {

namespace {

std::string g_program_name = "voltena-printer-app";
bool g_starts_server = false;

const char* option(const char* name, int num_options, cups_option_t* options)
{
    return cupsGetOption(name, num_options, options);
}

bool log_level_of(const char* value, pappl_loglevel_t& level)
{
    static constexpr struct {
        const char* name;
        pappl_loglevel_t level;
    } LEVELS[] = {{"fatal", PAPPL_LOGLEVEL_FATAL}, {"error", PAPPL_LOGLEVEL_ERROR}, {"warn", PAPPL_LOGLEVEL_WARN},
                  {"info", PAPPL_LOGLEVEL_INFO},   {"debug", PAPPL_LOGLEVEL_DEBUG}};
    for (const auto& known : LEVELS) {
        if (std::strcmp(value, known.name) == 0) {
            level = known.level;
            return true;
        }
    }
    return false;
}

// server-options: a comma-separated list, as PAPPL's own main loop reads it.
pappl_soptions_t server_options_of(const char* value)
{
    pappl_soptions_t chosen = PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE;
    if (value == nullptr)
        return chosen;
    static constexpr struct {
        const char* name;
        pappl_soptions_t add;
        pappl_soptions_t remove;
    } OPTIONS[] = {
        {"none", PAPPL_SOPTIONS_NONE, ~pappl_soptions_t{PAPPL_SOPTIONS_NONE}},
        {"dnssd-host", PAPPL_SOPTIONS_DNSSD_HOST, 0},
        {"no-multi-queue", 0, PAPPL_SOPTIONS_MULTI_QUEUE},
        {"raw-socket", PAPPL_SOPTIONS_RAW_SOCKET, 0},
        {"usb-printer", PAPPL_SOPTIONS_USB_PRINTER, 0},
        {"no-web-interface", 0, PAPPL_SOPTIONS_WEB_INTERFACE},
        {"web-log", PAPPL_SOPTIONS_WEB_LOG, 0},
        {"web-network", PAPPL_SOPTIONS_WEB_NETWORK, 0},
        {"web-remote", PAPPL_SOPTIONS_WEB_REMOTE, 0},
        {"web-security", PAPPL_SOPTIONS_WEB_SECURITY, 0},
        {"no-tls", PAPPL_SOPTIONS_NO_TLS, 0},
    };
    const std::string list = value;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(',', start), list.size());
        const std::string name = list.substr(start, end - start);
        for (const auto& known : OPTIONS) {
            if (name == known.name)
                chosen = (chosen & ~known.remove) | known.add;
        }
        start = end + 1;
    }
    return chosen;
}

// Where jobs are spooled unless spool-directory says: beside the state PAPPL keeps for a
// program of this name.
std::string default_spool_directory()
{
    if (getuid() == 0) {
        mkdir("/var/spool", 0755);
        return "/var/spool/" + g_program_name;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr) {
        const std::string config = std::string(home) + "/.config";
        if (mkdir(config.c_str(), 0700) == 0 || errno == EEXIST)
            return config + "/" + g_program_name + ".d";
    }
    return std::string(papplGetTempDir()) + "/" + g_program_name + std::to_string(getuid()) + ".d";
}

}  // namespace

void set_command_line(int argc, char** argv)
{
    set_program_name(argc > 0 ? argv[0] : nullptr);
    g_starts_server = starts_server(argc, argv);
}

void set_program_name(const char* argument0)
{
    if (argument0 == nullptr || argument0[0] == '\0')
        return;
    const char* slash = std::strrchr(argument0, '/');
    g_program_name = slash != nullptr ? slash + 1 : argument0;
}

const char* detect_format(const unsigned char* header, size_t size, void*)
{
    if (size >= 2 && header[0] == 'B' && header[1] == 'M')
        return BMP_FORMAT;
    const size_t reset_length = sizeof SETUP_RESET - 1;
    if (size >= reset_length && std::memcmp(header, SETUP_RESET, reset_length) == 0)
        return PRINTER_STREAM_FORMAT;
    // Named, so that its refusal says what it is and what to make of it.
    if (const UnprintedFormat* unprinted = unprinted_format_of(header, size); unprinted != nullptr)
        return unprinted->media_type;
    return nullptr;
}

pappl_system_t* create_system(int num_options, cups_option_t* options, void*)
{
    const char* const name = g_program_name.c_str();
    // Every server, the service and one a sub-command starts, runs mended or not at all.
    if (const std::string fault = pappl_mend_fault(); !fault.empty()) {
        std::fprintf(stderr, "%s: %s\n", name, fault.c_str());
        return nullptr;
    }
    pappl_loglevel_t log_level = PAPPL_LOGLEVEL_WARN;
    if (const char* value = option("log-level", num_options, options);
        value != nullptr && !log_level_of(value, log_level)) {
        std::fprintf(stderr, "%s: Bad 'log-level' value '%s'.\n", name, value);
        return nullptr;
    }
    int port = 0;
    if (const char* value = option("server-port", num_options, options); value != nullptr) {
        char* end = nullptr;
        errno = 0;
        const long parsed = std::strtol(value, &end, 10);
        if (end == value || *end != '\0' || errno == ERANGE || parsed < 0 || parsed > 65535) {
            std::fprintf(stderr, "%s: Bad 'server-port' value '%s'.\n", name, value);
            return nullptr;
        }
        port = static_cast<int>(parsed);
    }
    if (const char* value = option("device-timeout", num_options, options); value != nullptr) {
        char* end = nullptr;
        errno = 0;
        const long parsed = std::strtol(value, &end, 10);
        if (end == value || *end != '\0' || errno == ERANGE || parsed < 1 || parsed > LONGEST_DEVICE_TIMEOUT_SECONDS) {
            std::fprintf(stderr, "%s: Bad 'device-timeout' value '%s': seconds from 1 to %d.\n", name, value,
                         LONGEST_DEVICE_TIMEOUT_SECONDS);
            return nullptr;
        }
        set_device_timeout(std::chrono::seconds(parsed));
    }
    std::string spool_directory;
    if (const char* value = option("spool-directory", num_options, options); value != nullptr)
        spool_directory = value;
    else
        spool_directory = default_spool_directory();

    // FIFOs as lpdev: printers, for tests that read the stream: never unless asked for.
    if (const char* value = option("fifo-devices", num_options, options); value != nullptr) {
        if (std::strcmp(value, "allowed") != 0 && std::strcmp(value, "refused") != 0) {
            std::fprintf(stderr, "%s: Bad 'fifo-devices' value '%s' (allowed or refused).\n", name, value);
            return nullptr;
        }
        allow_fifo_devices(std::strcmp(value, "allowed") == 0);
    }
    // A local socket besides the one PAPPL's main loop makes: a server run by a user of its own
    // listens on $TMPDIR/NAMEUID.sock, which other users' sub-commands never look for, so the
    // service listens in its runtime directory, which /run/NAME.sock links to.
    const char* const local_socket = option("local-socket", num_options, options);
    // A longer path would be cut short to fit a socket address, and the socket made elsewhere.
    if (local_socket != nullptr &&
        (local_socket[0] != '/' || std::strlen(local_socket) >= sizeof(sockaddr_un{}.sun_path))) {
        std::fprintf(stderr, "%s: Bad 'local-socket' value '%s': an absolute path of at most %zu bytes.\n", name,
                     local_socket, sizeof(sockaddr_un{}.sun_path) - 1);
        return nullptr;
    }
    const pappl_soptions_t server_options = server_options_of(option("server-options", num_options, options));
    const char* const auth_service = option("auth-service", num_options, options);
    if ((server_options & PAPPL_SOPTIONS_WEB_REMOTE) != 0 && auth_service == nullptr) {
        std::fprintf(stderr, "%s: 'web-remote' needs 'auth-service': other machines may administer only as "
                             "users the system authenticates.\n", name);
        return nullptr;
    }
    if (!read_service_limits(num_options, options, name))
        return nullptr;
    // PAPPL's own default, named here so that the log's mend knows the file (pappl_mends/).
    const char* const log_file_option = option("log-file", num_options, options);
    set_log_file(log_file_option != nullptr
                     ? log_file_option
                     : std::string(papplGetTempDir()) + "/pappl" + std::to_string(getpid()) + ".log");
    // A second server on the same state would take over the first's local socket and the two
    // would overwrite each other's saves: it stops here, once its options are known to be good,
    // before it opens anything. (The main loop creates a system for "drivers" too, which keeps
    // no state.)
    const std::string state_path = g_starts_server ? state_file_path(g_program_name) : std::string();
    if (g_starts_server && !lock_state_file(state_path, name))
        return nullptr;
    pappl_system_t* system =
        papplSystemCreate(server_options, SYSTEM_NAME, port, "_print,_universal", spool_directory.c_str(),
                          log_file().c_str(), log_level, auth_service, false);
    if (system == nullptr)
        return nullptr;
    // A server started by hand from a terminal says where its log goes, which it would not
    // otherwise show: "Unable to open device" would never be seen.
    if (g_starts_server && isatty(STDERR_FILENO) != 0 && log_file() != "-")
        std::fprintf(stderr, "%s: The log is in %s (-o log-file=- logs here instead).\n", name, log_file().c_str());
    if (local_socket != nullptr && !papplSystemAddListeners(system, local_socket)) {
        std::fprintf(stderr, "%s: Unable to listen on '%s'.\n", name, local_socket);
        papplSystemDelete(system);
        return nullptr;
    }
    set_remote_administration((server_options & PAPPL_SOPTIONS_WEB_REMOTE) != 0 ? RemoteAdministration::AUTHENTICATED
                                                                               : RemoteAdministration::REFUSED);
    set_up_web_interface(system);
    // Administration is for root and this group, on the local socket and loopback as well
    // (peer_identity.h); PAPPL's own setting is kept the same for its web pages.
    const char* const admin_group = option("admin-group", num_options, options);
    set_administration_group(admin_group != nullptr ? admin_group : DEFAULT_ADMINISTRATION_GROUP);
    if (!group_id(administration_group().c_str()))
        papplLog(system, PAPPL_LOGLEVEL_WARN, "Administration group '%s' does not exist: only root administers.",
                 administration_group().c_str());
    papplSystemSetAdminGroup(system, administration_group().c_str());
    if (const char* host = option("server-hostname", num_options, options); host != nullptr)
        papplSystemSetHostName(system, host);
    if (option("private-server", num_options, options) == nullptr)
        papplSystemAddListeners(system, option("listen-hostname", num_options, options));

    papplSystemSetMIMECallback(system, detect_format, nullptr);
    papplSystemAddMIMEFilter(system, "image/jpeg", PRINTER_STREAM_FORMAT, print_jpeg_document, nullptr);
    papplSystemAddMIMEFilter(system, "image/png", PRINTER_STREAM_FORMAT, print_png_document, nullptr);
    papplSystemAddMIMEFilter(system, BMP_FORMAT, PRINTER_STREAM_FORMAT, print_bmp_document, nullptr);
    papplSystemAddMIMEFilter(system, "application/pdf", PRINTER_STREAM_FORMAT, print_pdf_document, nullptr);
    papplSystemSetPrinterDrivers(system, static_cast<int>(std::size(g_voltena_drivers)), g_voltena_drivers, nullptr,
                                 set_up_new_printer, voltena_driver, nullptr);
    watch_printer_devices(system);
    if (g_starts_server) {
        keep_state(system, state_path);
        // The pages' pictures are kept beside the jobs' documents, for the jobs of the history
        // just loaded.
        if (const std::string failure = page_pictures().open(spool_directory + "/pictures"); !failure.empty())
            papplLog(system, PAPPL_LOGLEVEL_ERROR, "%s", failure.c_str());
        else
            page_pictures().forget_jobs_gone(system);
    }
    return system;
}

}  // namespace printer_app
