/*
 * Stops a sub-command that the printer service would not accept from this user, with an
 * explanation on stderr. The arguments are reduced to a few facts, which settle the cases that
 * need no server: a modify with a device, commands that do not administer, another host, root.
 * Otherwise the local sockets are probed to see which server would get the command, and if it is
 * the service, its administration group is read from the command line of its running process. The
 * result is 1 after a refusal and -1 when the command may go on.
 */
#include "printer_app/service/command_line_access.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <pappl/pappl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "printer_app/service/command_line_copies.h"
#include "printer_app/service/peer_identity.h"

namespace printer_app {

namespace {

struct CommandLine {
    std::string sub_command;
    bool names_a_printer = false;  // -d
    bool elsewhere = false;        // -h HOST or -u URI
    bool names_a_device = false;   // -v
    bool admin_group_given = false;
};

// Keeps the first bare word as the sub-command and passes over later ones, such as file names.
// With "modify -d office -v URI", "office" and "URI" are skipped as option values, so neither is
// mistaken for a sub-command.
CommandLine read_command_line(int argc, char** argv)
{
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const char* const argument = argv[i];
        if (std::strcmp(argument, "--") == 0)
            break;
        // A lone "-" and long options fail this test and are passed over below without setting
        // anything.
        if (argument[0] == '-' && argument[1] != '\0' && argument[1] != '-') {
            for (const char* option = argument + 1; *option != '\0'; ++option) {
                line.names_a_printer |= *option == 'd';
                line.elsewhere |= *option == 'h' || *option == 'u';
                line.names_a_device |= *option == 'v';
            }
            // PAPPL reads the value after the option letter, as the first letter says.
            if (main_loop_option_takes_a_value(argument[1]))
                ++i;
            continue;
        }
        if (line.sub_command.empty() && argument[0] != '-')
            line.sub_command = argument;
    }
    return line;
}

bool administers(const CommandLine& line)
{
    static constexpr const char* ALWAYS[] = {"add", "autoadd", "delete", "modify", "pause", "resume", "shutdown"};
    for (const char* name : ALWAYS) {
        if (line.sub_command == name)
            return true;
    }
    // default without -d only shows the default printer.
    return line.sub_command == "default" && line.names_a_printer;
}

// Connects rather than looking for the file, because a socket file left behind by a server that
// has ended still exists but refuses connections.
bool answers(const std::string& path)
{
    sockaddr_un address{};
    // Leaves room for the terminating zero, which the zeroed address supplies after the copied
    // path. With the 108 bytes Linux gives sun_path, a path of 107 characters fits and one of 108
    // does not.
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return false;
    const bool connected = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(descriptor);
    return connected;
}

// The administration group of the server listening on path: the admin-group option of its
// command line (the kernel names its process), else the default. Empty if it cannot be told.
std::string server_administration_group(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return "";
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return "";
    // For a connected Unix socket the kernel fills this with the credentials of the listening
    // side, so the process id does not depend on anything the server says.
    ucred server{};
    socklen_t length = sizeof server;
    const bool known = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &server, &length) == 0 && server.pid > 0;
    close(descriptor);
    if (!known)
        return "";
    std::FILE* file = std::fopen(("/proc/" + std::to_string(server.pid) + "/cmdline").c_str(), "re");
    if (file == nullptr)
        return "";
    std::string command;
    char block[4096];
    // Read until nothing more comes, since files under /proc report no useful size in advance.
    for (size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;)
        command.append(block, got);
    std::fclose(file);
    std::string group = DEFAULT_ADMINISTRATION_GROUP;
    bool option_follows = false;
    // Arguments in cmdline are each ended by a zero byte. From "server", "-o", "admin-group=ops"
    // the second sets option_follows and the third yields "ops". If the last zero is absent, find
    // gives npos and min brings it back to the end. A later admin-group replaces an earlier one.
    for (size_t start = 0; start < command.size();) {
        const size_t end = std::min(command.find('\0', start), command.size());
        const std::string argument = command.substr(start, end - start);
        if (option_follows) {
            cups_option_t* options = nullptr;
            const int count = cupsParseOptions(argument.c_str(), 0, &options);
            // The value is copied into group before cupsFreeOptions releases the memory it points
            // to.
            if (const char* value = cupsGetOption("admin-group", count, options); value != nullptr)
                group = value;
            cupsFreeOptions(count, options);
        }
        option_follows = argument == "-o";
        start = end + 1;
    }
    return group;
}

}  // namespace

int refuse_administration_by_others(int argc, char** argv)
{
    const CommandLine line = read_command_line(argc, argv);
    // The bare program name, "/usr/bin/app" giving "app", is used in the messages and in both
    // socket paths, so a program started under another name looks for other sockets.
    const char* const slash = std::strrchr(argv[0], '/');
    const std::string name = slash != nullptr ? slash + 1 : argv[0];
    // PAPPL's modify sends the options a printer's attributes take; -v is none of them, so the
    // server would answer success and keep the old device.
    if (line.sub_command == "modify" && line.names_a_device) {
        std::fprintf(stderr,
                     "%s: 'modify' cannot change a printer's device: delete the printer and add it again "
                     "('%s delete -d PRINTER', then '%s add -d PRINTER -m voltena -v DEVICE-URI').\n",
                     name.c_str(), name.c_str(), name.c_str());
        return 1;
    }
    const uid_t user = getuid();
    if (!administers(line) || line.elsewhere || user == 0)
        return -1;
    // The sockets the main loop tries, in its order: the user's own server's, then the service's.
    const std::string own = std::string(papplGetTempDir()) + "/" + name + std::to_string(user) + ".sock";
    const std::string service = "/run/" + name + ".sock";
    // If the user's own server answers, it takes the command and the service's group does not
    // matter. If neither answers, there is no service to be refused by.
    if (answers(own) || !answers(service))
        return -1;
    const std::string group = server_administration_group(service);
    // Where the service's group cannot be told, the service judges alone.
    if (group.empty() || is_in_group(user, group.c_str()))
        return -1;
    std::fprintf(stderr,
                 "%s: '%s' administers the printer service, which user %s may not: only root and members of its "
                 "administration group '%s' may add, "
                 "modify, delete, pause or resume printers, set the default or shut it down. "
                 "To print, use '%s submit -d PRINTER FILE', 'lp', or any IPP client; to cancel a job of your own, "
                 "'%s cancel -d PRINTER -j JOB' (or -a for all of yours).\n",
                 name.c_str(), line.sub_command.c_str(), user_name_of(user).c_str(), group.c_str(),
                 name.c_str(), name.c_str());
    return 1;
}

}  // namespace printer_app
