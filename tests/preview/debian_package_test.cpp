#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/preview/png_file.h"
#include "tests/support/application_server.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/printer_stream.h"
#include "tests/support/scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using printer_app_tests::free_loopback_port;
using test_support::ChildOutcome;
using test_support::ExitStatus;
using test_support::read_file;
using test_support::run_child;
using test_support::ScratchDirectory;

// Makes the package from this build tree, as a user would with cpack -G DEB; returns its path.
std::string make_package(const ScratchDirectory& directory)
{
    const ChildOutcome cpack = run_child({.arguments = {CPACK_COMMAND, "--config", BINARY_DIR "/CPackConfig.cmake",
                                                        "-G", "DEB", "-B", directory / "package"}});
    EXPECT_EQ(cpack.status, ExitStatus::exited(0)) << cpack.standard_output << cpack.standard_error;
    std::vector<std::string> packages;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory / "package"))
        if (entry.path().extension() == ".deb")
            packages.push_back(entry.path().string());
    EXPECT_EQ(packages.size(), 1u) << cpack.standard_output;
    return packages.empty() ? std::string() : packages.front();
}

TEST(DebianPackage, InstallsBothNamesThePreviewAndTheManualPages)
{
    ScratchDirectory directory;
    const std::string package = make_package(directory);
    ASSERT_FALSE(package.empty());

    const ChildOutcome depends = run_child({.arguments = {"dpkg-deb", "--field", package, "Depends"}});
    ASSERT_EQ(depends.status, ExitStatus::exited(0)) << depends.standard_error;
    EXPECT_NE(depends.standard_output.find("libpng16-16"), std::string::npos) << depends.standard_output;
    EXPECT_NE(depends.standard_output.find("libc6"), std::string::npos) << depends.standard_output;
    // libpappl1 of the one release the printer application's mends of PAPPL were proven on: this
    // machine's, and no other.
    std::vector<std::pair<std::string, std::string>> pappl_bounds;
    const std::regex pappl_clause(R"(libpappl1 \(([<>=]+) ([^)]+)\))");
    for (std::sregex_iterator clause(depends.standard_output.begin(), depends.standard_output.end(), pappl_clause), end;
         clause != end; ++clause)
        pappl_bounds.emplace_back((*clause)[1], (*clause)[2]);
    EXPECT_GE(pappl_bounds.size(), 2u) << depends.standard_output;
    const auto allowed = [&](const std::string& version) {
        for (const auto& [relation, bound] : pappl_bounds) {
            const ChildOutcome compared = run_child({.arguments = {"dpkg", "--compare-versions", version, relation, bound}});
            if (compared.status != ExitStatus::exited(0))
                return false;
        }
        return true;
    };
    const ChildOutcome installed = run_child({.arguments = {"dpkg-query", "-W", "-f", "${Version}", "libpappl1"}});
    ASSERT_EQ(installed.status, ExitStatus::exited(0)) << installed.standard_error;
    EXPECT_TRUE(allowed(installed.standard_output)) << installed.standard_output << " / " << depends.standard_output;
    EXPECT_TRUE(allowed("1.3.1-2+deb12u1"));
    for (const char* other : {"1.3.0-1", "1.3.2-1", "1.4.4-1", "1:1.3.1-1"})
        EXPECT_FALSE(allowed(other)) << other << " / " << depends.standard_output;

    const std::string root = directory / "root";
    const ChildOutcome unpack = run_child({.arguments = {"dpkg", "-x", package, root}});
    ASSERT_EQ(unpack.status, ExitStatus::exited(0)) << unpack.standard_error;
    const fs::path bin = fs::path(root) / "usr/bin";
    const fs::path man1 = fs::path(root) / "usr/share/man/man1";
    EXPECT_TRUE(fs::is_regular_file(bin / "voltena"));
    EXPECT_TRUE(fs::is_regular_file(bin / "voltena-preview"));
    EXPECT_TRUE(fs::is_regular_file(bin / "voltena-printer-app"));
    ASSERT_TRUE(fs::is_symlink(bin / "VOLTENAX"));
    EXPECT_EQ(fs::read_symlink(bin / "VOLTENAX"), "voltena");
    EXPECT_TRUE(fs::is_regular_file(man1 / "voltena.1.gz"));
    EXPECT_TRUE(fs::is_regular_file(man1 / "voltena-preview.1.gz"));
    EXPECT_TRUE(fs::is_regular_file(man1 / "voltena-printer-app.1.gz"));
    ASSERT_TRUE(fs::is_symlink(man1 / "VOLTENAX.1.gz"));
    EXPECT_EQ(fs::read_symlink(man1 / "VOLTENAX.1.gz"), "voltena.1.gz");

    // The DOS program, for the user to copy to the DOS machine: the one the build made.
    const fs::path dos_program = fs::path(root) / "usr/share/voltena/dos/VOLTENA.COM";
    ASSERT_TRUE(fs::is_regular_file(dos_program));
    EXPECT_EQ(read_file(dos_program), read_file(BINARY_DIR "/dos/VOLTENA.COM"));
    EXPECT_EQ(fs::status(dos_program).permissions() & fs::perms::owner_exec, fs::perms::none);

    // The installed programs print a fixture under each name and preview what was printed.
    const test_support::Picture picture = test_support::random_picture(5, 3, 11);
    const std::string bitmap = directory / "fixture.bmp";
    test_support::write_file(bitmap, test_support::encode_bitmap(picture));
    test_support::ExpectedStream expected;
    expected.setup().picture_rows(picture, 8).closing();
    struct Name {
        const char* program;
        const char* mode_line;
    };
    for (const Name name : {Name{"VOLTENAX", "[DOS/V]\r\n"}, Name{"voltena", "[PC98]\r\n"}}) {
        SCOPED_TRACE(name.program);
        const std::string stream = directory / (std::string(name.program) + ".prn");
        const ChildOutcome job = run_child(
            {.arguments = {(bin / name.program).string(), bitmap}, .environment = {{"VOLTENA_PRINTER", stream}}});
        EXPECT_EQ(job.status, ExitStatus::exited(0)) << job.standard_error;
        EXPECT_EQ(job.standard_output.rfind(std::string("VOLTENA 24Bit COLOR BMP PRINT V2.0") + name.mode_line, 0), 0u)
            << job.standard_output;
        EXPECT_TRUE(expected.matches(test_support::read_file(stream)));
    }

    const ChildOutcome preview = run_child(
        {.arguments = {(bin / "voltena-preview").string(), directory / "voltena.prn", directory / "fixture.png"}});
    ASSERT_EQ(preview.status, ExitStatus::exited(0)) << preview.standard_error;
    EXPECT_EQ(preview_tests::first_difference(preview_tests::magnified(picture, 8),
                                              preview_tests::read_png(directory / "fixture.png")),
              "");
}

std::string text_of(const std::vector<uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// What Debian asks of every package's doc directory: the copyright file in its machine-readable
// form, and the changelog compressed with gzip -9n (no name, no time stamp), its newest entry the
// package's own version.
TEST(DebianPackage, CarriesTheLicenceCopyrightAndChangelog)
{
    ScratchDirectory directory;
    const std::string package = make_package(directory);
    ASSERT_FALSE(package.empty());
    const std::string root = directory / "root";
    ASSERT_EQ(run_child({.arguments = {"dpkg", "-x", package, root}}).status, ExitStatus::exited(0));
    const fs::path doc = fs::path(root) / "usr/share/doc/voltena";

    EXPECT_EQ(read_file(doc / "LICENSE"), read_file(SOURCE_DIR "/LICENSE"));
    const std::string licence = text_of(read_file(doc / "LICENSE"));
    EXPECT_NE(licence.find("Apache License\n                           Version 2.0, January 2004"), std::string::npos);
    EXPECT_NE(licence.find("END OF TERMS AND CONDITIONS"), std::string::npos);

    const std::string copyright = text_of(read_file(doc / "copyright"));
    EXPECT_TRUE(copyright.starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        << copyright;
    EXPECT_NE(copyright.find("\nFiles: *\n"), std::string::npos);
    EXPECT_NE(copyright.find("\nLicense: Apache-2.0\n"), std::string::npos);
    EXPECT_NE(copyright.find("/usr/share/common-licenses/Apache-2.0"), std::string::npos);

    const std::vector<uint8_t> changelog = read_file(doc / "changelog.gz");
    ASSERT_GE(changelog.size(), 10u);
    EXPECT_EQ(changelog[0], 0x1f);
    EXPECT_EQ(changelog[1], 0x8b);
    constexpr uint8_t GZIP_NAME_FLAG = 0x08;
    EXPECT_EQ(changelog[3] & GZIP_NAME_FLAG, 0) << "the compressed file names the original";
    EXPECT_EQ(std::vector<uint8_t>(changelog.begin() + 4, changelog.begin() + 8), std::vector<uint8_t>(4, 0))
        << "the compressed file has a time stamp";
    const ChildOutcome unpacked = run_child({.arguments = {"gzip", "-dc", doc / "changelog.gz"}});
    ASSERT_EQ(unpacked.status, ExitStatus::exited(0)) << unpacked.standard_error;
    const std::string changelog_text = directory / "changelog";
    test_support::write_file(changelog_text, test_support::bytes_of(unpacked.standard_output));
    const ChildOutcome parsed =
        run_child({.arguments = {"dpkg-parsechangelog", "-l", changelog_text, "--show-field", "Version"}});
    const ChildOutcome version = run_child({.arguments = {"dpkg-deb", "--field", package, "Version"}});
    ASSERT_EQ(parsed.status, ExitStatus::exited(0)) << parsed.standard_error;
    EXPECT_EQ(parsed.standard_output, version.standard_output);
}

// The package made and unpacked, as dpkg -x does, into the scratch directory's root/; empty
// when either failed.
fs::path unpacked_package(const ScratchDirectory& directory)
{
    const std::string package = make_package(directory);
    if (package.empty())
        return {};
    const fs::path root = directory / "root";
    const ChildOutcome unpack = run_child({.arguments = {"dpkg", "-x", package, root}});
    EXPECT_EQ(unpack.status, ExitStatus::exited(0)) << unpack.standard_error;
    return unpack.status == ExitStatus::exited(0) ? root : fs::path();
}

const char* const SERVICE = "voltena-printer-app.service";
const char* const SERVICE_UNIT_PATH = "lib/systemd/system/voltena-printer-app.service";

std::string text_of_file(const fs::path& path)
{
    return text_of(read_file(path));
}

// The words of the unit's one ExecStart= line. The line may hold nothing that systemd would read
// otherwise than a shell splitting at spaces (quotes, escapes, specifiers, variables, prefixes),
// so the words are what the service is started with.
std::vector<std::string> exec_start_of(const std::string& unit)
{
    std::vector<std::string> lines;
    std::istringstream stream(unit);
    for (std::string line; std::getline(stream, line);)
        if (line.starts_with("ExecStart="))
            lines.push_back(line.substr(std::strlen("ExecStart=")));
    EXPECT_EQ(lines.size(), 1u) << unit;
    if (lines.size() != 1)
        return {};
    EXPECT_EQ(lines[0].find_first_of("\"'\\%$;"), std::string::npos) << lines[0];
    std::vector<std::string> words;
    std::istringstream split(lines[0]);
    for (std::string word; split >> word;)
        words.push_back(word);
    EXPECT_TRUE(!words.empty() && words[0].starts_with('/')) << lines[0];
    return words;
}

// systemd checks the unit as it would load it in the unpacked package's root: its directives,
// the program it starts and the manual page it names, which must be the package's own. What any
// machine has, systemd's own units and the system's commands the unit runs beside the program
// (rm, sh), is lent to that root from this machine.
TEST(DebianPackage, ServiceUnitPassesSystemdAnalyzeVerify)
{
    ScratchDirectory directory;
    const fs::path root = unpacked_package(directory);
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(fs::is_regular_file(root / SERVICE_UNIT_PATH));
    EXPECT_EQ(fs::status(root / SERVICE_UNIT_PATH).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    const std::vector<std::string> command = exec_start_of(text_of_file(root / SERVICE_UNIT_PATH));
    ASSERT_FALSE(command.empty());
    EXPECT_TRUE(fs::is_regular_file(root / command[0].substr(1))) << command[0] << " is not in the package";

    const fs::path systemd_units = "/usr/lib/systemd/system";
    if (!fs::exists("/usr/bin/systemd-analyze") || !fs::is_directory(systemd_units))
        GTEST_SKIP() << "systemd-analyze is not installed here (Debian package systemd): the unit was not verified";
    fs::create_directories(root / "usr/lib/systemd/system");
    for (const fs::directory_entry& entry : fs::directory_iterator(systemd_units))
        if (entry.path().extension() == ".target")
            fs::copy(entry.path(), root / "usr/lib/systemd/system" / entry.path().filename(),
                     fs::copy_options::copy_symlinks);
    std::istringstream unit(text_of_file(root / SERVICE_UNIT_PATH));
    for (std::string line; std::getline(unit, line);) {
        if (!line.starts_with("Exec"))
            continue;
        std::string program = line.substr(line.find('=') + 1, line.find(' ') - line.find('=') - 1);
        // Without the prefixes that say how it runs (+: with full privileges).
        program.erase(0, program.find_first_not_of("-+!@:"));
        if (!fs::exists(root / program.substr(1)) && fs::exists(program)) {
            fs::create_directories((root / program.substr(1)).parent_path());
            fs::copy_file(fs::canonical(program), root / program.substr(1));
        }
    }

    const ChildOutcome verify = run_child(
        {.arguments = {"systemd-analyze", "verify", "--root=" + root.string(), "/" + std::string(SERVICE_UNIT_PATH)},
         .environment = {{"MANPATH", (root / "usr/share/man").string()}}});
    EXPECT_EQ(verify.status, ExitStatus::exited(0)) << verify.standard_error;
    // Unknown directives and values systemd cannot read are warnings, not failures: none is allowed.
    EXPECT_EQ(verify.standard_output + verify.standard_error, "");
}

// The words of a passwd or group line, split at colons.
std::vector<std::string> fields_of(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, ':');)
        fields.push_back(field);
    return fields;
}

// The line of a passwd or group file for name, as its fields; empty when there is none.
std::vector<std::string> entry_of(const fs::path& file, const std::string& name)
{
    std::istringstream lines(test_support::file_exists(file) ? text_of_file(file) : std::string());
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name + ":"))
            return fields_of(line);
    return {};
}

// The value of a unit's directive, the last one given; empty when there is none.
std::string directive_of(const std::string& unit, const std::string& name)
{
    std::string value;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name + "="))
            value = line.substr(name.size() + 1);
    return value;
}

// Installed into a root of its own by dpkg, which runs the maintainer scripts outside it with
// DPKG_ROOT naming it, as on a machine where systemd is not running: the unit is installed and
// recorded, not enabled; the service's user is made in that root, in group lp, and what a
// service run as root kept before, its printers and jobs, becomes that user's; a removal keeps
// what the service kept, a purge removes it and the links of a service the user had enabled.
TEST(DebianPackage, InstallsRemovesAndPurgesInARootWithoutSystemd)
{
    ScratchDirectory directory;
    const std::string package = make_package(directory);
    ASSERT_FALSE(package.empty());
    const fs::path root = directory / "root";
    for (const char* dpkg_directory : {"info", "updates", "triggers"})
        fs::create_directories(root / "var/lib/dpkg" / dpkg_directory);
    test_support::write_file(root / "var/lib/dpkg/status", {});
    // The users and groups every Debian system starts with (base-passwd), lp among them.
    fs::create_directories(root / "etc");
    fs::copy_file("/usr/share/base-passwd/passwd.master", root / "etc/passwd");
    fs::copy_file("/usr/share/base-passwd/group.master", root / "etc/group");
    const std::string host_passwd = text_of_file("/etc/passwd");
    const std::string host_group = text_of_file("/etc/group");
    // What the service kept when it ran as root: its state beside its directory, a spooled job.
    const fs::path root_run_state = root / "var/lib/voltena-printer-app.state";
    const fs::path spool = root / "var/spool/voltena-printer-app";
    fs::create_directories(spool);
    test_support::write_file(root_run_state, test_support::bytes_of("NextPrinterID 2\n"));
    test_support::write_file(spool / "p00001j000000001-photo_jpg.prn", {0xff, 0xd8});
    const auto dpkg = [&](std::vector<std::string> action) {
        std::vector<std::string> arguments = {"dpkg", "--root=" + root.string(), "--force-script-chrootless",
                                              "--force-depends"};
        arguments.insert(arguments.end(), action.begin(), action.end());
        const ChildOutcome outcome = run_child({.arguments = arguments});
        EXPECT_EQ(outcome.status, ExitStatus::exited(0)) << outcome.standard_output << outcome.standard_error;
    };
    // The scripts must keep to that root: this machine's own record of the unit stays as it was.
    const fs::path host_record = "/var/lib/systemd/deb-systemd-helper-enabled/voltena-printer-app.service.dsh-also";
    const bool host_had_record = test_support::file_exists(host_record);

    dpkg({"--install", package});
    EXPECT_TRUE(fs::is_regular_file(root / SERVICE_UNIT_PATH));

    // The unit's user, a system user with no login, its home the state directory; in group lp.
    const std::string unit = text_of_file(root / SERVICE_UNIT_PATH);
    const std::string user = directive_of(unit, "User");
    EXPECT_EQ(user, "voltena-printer-app");
    const std::vector<std::string> account = entry_of(root / "etc/passwd", user);
    ASSERT_EQ(account.size(), 7u) << text_of_file(root / "etc/passwd");
    const uid_t user_id = static_cast<uid_t>(std::stoul(account[2]));
    EXPECT_GT(user_id, 0u);
    EXPECT_LT(user_id, 1000u) << "not a system user";
    EXPECT_EQ(account[5], "/var/lib/" + directive_of(unit, "StateDirectory"));
    EXPECT_EQ(account[6], "/usr/sbin/nologin");
    const std::vector<std::string> lp = entry_of(root / "etc/group", "lp");
    ASSERT_EQ(lp.size(), 4u);
    EXPECT_EQ(lp[2], "7");
    EXPECT_EQ(lp[3], user);
    EXPECT_EQ(directive_of(unit, "SupplementaryGroups"), "lp");
    EXPECT_EQ(text_of_file("/etc/passwd"), host_passwd) << "the user was made outside the root";
    EXPECT_EQ(text_of_file("/etc/group"), host_group) << "the group changed outside the root";
    // Where the server keeps its state, by PAPPL's rule for a user other than root: the directory
    // systemd makes the user's.
    EXPECT_EQ(directive_of(unit, "Environment"), "XDG_CONFIG_HOME=/var/lib/" + directive_of(unit, "StateDirectory"));

    // The root-run state moved, printers and all; it and the jobs are the user's alone.
    const fs::path state_directory = root / "var/lib/voltena-printer-app";
    const fs::path state = state_directory / "voltena-printer-app.state";
    EXPECT_FALSE(fs::exists(root_run_state));
    ASSERT_TRUE(fs::is_regular_file(state));
    EXPECT_EQ(text_of_file(state), "NextPrinterID 2\n");
    for (const fs::path& owned : {state_directory, state, spool, spool / "p00001j000000001-photo_jpg.prn"}) {
        struct stat status {};
        ASSERT_EQ(lstat(owned.c_str(), &status), 0) << owned;
        EXPECT_EQ(status.st_uid, user_id) << owned;
        if (fs::is_directory(owned)) {
            EXPECT_EQ(status.st_mode & 07777, 0700u) << owned;
        }
    }

    // USB printers reached through libusb are lp's, as the kernel's printer devices are.
    const fs::path rule = root / "lib/udev/rules.d/70-voltena-printer-app.rules";
    ASSERT_TRUE(fs::is_regular_file(rule));
    EXPECT_TRUE(std::regex_search(text_of_file(rule),
                                  std::regex(R"(SUBSYSTEM=="usb".*ID_USB_INTERFACES\}=="\*:0701\?\?:\*".*GROUP="lp")")))
        << text_of_file(rule);
    const fs::path enabled_link = root / "etc/systemd/system/multi-user.target.wants" / SERVICE;
    EXPECT_FALSE(test_support::file_exists(enabled_link)) << "enabled on installation";
    // What deb-systemd-helper knows of the unit: the link that enabling it makes, to be removed on purge.
    const fs::path record = root / "var/lib/systemd/deb-systemd-helper-enabled" / (std::string(SERVICE) + ".dsh-also");
    ASSERT_TRUE(fs::is_regular_file(record));
    EXPECT_NE(text_of_file(record).find("/etc/systemd/system/multi-user.target.wants/voltena-printer-app.service"),
              std::string::npos)
        << text_of_file(record);

    // The user enabled the service and it ran: its socket and the link to it.
    fs::create_directories(enabled_link.parent_path());
    fs::create_symlink("/" + std::string(SERVICE_UNIT_PATH), enabled_link);
    const fs::path local_socket = root / "run/voltena-printer-app.sock";
    const fs::path runtime_directory = root / "run/voltena-printer-app";
    fs::create_directories(runtime_directory);
    test_support::write_file(runtime_directory / "voltena-printer-app.sock", {});
    fs::create_symlink("voltena-printer-app/voltena-printer-app.sock", local_socket);
    test_support::write_file(state_directory / "voltena-printer-app.state.lock", test_support::bytes_of("1234\n"));

    dpkg({"--remove", "voltena"});
    EXPECT_FALSE(fs::exists(root / SERVICE_UNIT_PATH));
    EXPECT_FALSE(fs::exists(root / "usr/bin/voltena-printer-app"));
    EXPECT_TRUE(fs::exists(state)) << "a removal lost the printers";
    EXPECT_TRUE(fs::exists(spool / "p00001j000000001-photo_jpg.prn")) << "a removal lost the jobs";

    dpkg({"--purge", "voltena"});
    for (const fs::path& kept : {state_directory, spool, local_socket, runtime_directory, enabled_link, record})
        EXPECT_FALSE(test_support::file_exists(kept)) << kept << " outlived the purge";
    EXPECT_EQ(test_support::file_exists(host_record), host_had_record) << "the scripts wrote outside the root";
}

// The service's program started through a name of the test's own, as the unit runs it: as a user
// other than root, keeping its state in the scratch directory's state/ (the unit's state
// directory), its jobs in spool/ and its local socket in the runtime directory /run/NAME/,
// linked from /run/NAME.sock, where the sub-commands run as root look for it. Both are removed
// when the test ends.
class ServiceProgram {
public:
    ServiceProgram(const ScratchDirectory& directory, const fs::path& program)
        : name_("voltena-service-test-" + directory.path().substr(directory.path().rfind('-') + 1)),
          path_(directory.symbolic_link(name_, program)), directory_(directory.path())
    {
    }
    ~ServiceProgram()
    {
        unlink(state_file().c_str());
        unlink((state_file() + ".lock").c_str());
        unlink(local_socket().c_str());
        std::error_code ignored;
        fs::remove_all(runtime_directory(), ignored);
    }
    ServiceProgram(const ServiceProgram&) = delete;
    ServiceProgram& operator=(const ServiceProgram&) = delete;

    const std::string& path() const { return path_; }
    std::string state_directory() const { return directory_ + "/state"; }
    std::string state_file() const { return state_directory() + "/" + name_ + ".state"; }
    std::string runtime_directory() const { return "/run/" + name_; }
    std::string runtime_socket() const { return runtime_directory() + "/" + name_ + ".sock"; }
    std::string local_socket() const { return "/run/" + name_ + ".sock"; }

    // A sub-command, as root types it on the machine where the service runs.
    ChildOutcome run(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), path_);
        return run_child({.arguments = arguments, .time_limit = std::chrono::seconds(30)});
    }

private:
    std::string name_;
    std::string path_;
    std::string directory_;
};

// Who the server runs as: a user and group, its groups besides, and the mask of the files it makes.
struct Credentials {
    uid_t user;
    gid_t group;
    std::vector<gid_t> groups;
    mode_t file_mask;
};

using Clock = std::chrono::steady_clock;

bool local_socket_accepts(const std::string& path)
{
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(descriptor);
    return connected;
}

// The server as systemd runs it: a clean environment, standard input /dev/null, standard output
// and error both to one file, which stands for the journal. Killed when the test ends early.
class ServiceProcess {
public:
    ServiceProcess(const std::vector<std::string>& command, const std::string& journal, const Credentials& credentials,
                   const std::vector<std::string>& unit_environment)
    {
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("cannot start the server: fork failed");
        if (pid_ == 0) {
            for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
                signal(signal_number, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            const int input = open("/dev/null", O_RDONLY);
            const int output = open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(input, 0);
            dup2(output, 1);
            dup2(output, 2);
            if (setgroups(credentials.groups.size(), credentials.groups.data()) != 0 ||
                setgid(credentials.group) != 0 || setuid(credentials.user) != 0)
                _exit(126);
            umask(credentials.file_mask);
            std::vector<char*> argv;
            for (const std::string& word : command)
                argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            std::vector<std::string> variables = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
            variables.insert(variables.end(), unit_environment.begin(), unit_environment.end());
            // A sanitizer build's settings pass through: they belong to the test run, not the
            // service. The leak checker's list of the suppressions it used stays out of the log.
            for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
                if (const char* value = std::getenv(name); value != nullptr)
                    variables.push_back(std::string(name) + "=" + value);
            const char* leak_options = std::getenv("LSAN_OPTIONS");
            variables.push_back(std::string("LSAN_OPTIONS=") + (leak_options != nullptr ? leak_options : "") +
                                ":print_suppressions=0");
            std::vector<char*> environment;
            for (std::string& variable : variables)
                environment.push_back(variable.data());
            environment.push_back(nullptr);
            execve(argv[0], argv.data(), environment.data());
            _exit(127);
        }
    }
    ~ServiceProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    bool running() { return !reaped(); }

    // SIGTERM, as systemctl stop sends it, and the way the server ended within the limit.
    ExitStatus stop(std::chrono::seconds limit)
    {
        if (!reaped())
            kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + limit;
        while (!reaped()) {
            if (Clock::now() > deadline)
                return ExitStatus::timed_out();  // the destructor kills it
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return *ended_;
    }

private:
    // Whether the server has ended, reaping it and keeping how the first time it is seen.
    bool reaped()
    {
        int status = 0;
        if (!ended_ && pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = WIFEXITED(status) ? ExitStatus::exited(WEXITSTATUS(status))
                                       : ExitStatus::killed_by(WTERMSIG(status));
            pid_ = -1;
        }
        return ended_.has_value();
    }

    pid_t pid_ = -1;
    std::optional<ExitStatus> ended_;
};

// Waits, bounded, until condition holds.
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The unit's command line, run as written, from the unpacked package, as the unit's user (here
// nobody, in group lp besides), with the unit's environment and the directories systemd makes
// for it: only the program's name, the port and the directories are the test's own. The server
// answers sub-commands run as root through the link the unit makes to its local socket; its log
// is one line a message, at the level the unit asks for; it ends cleanly on SIGTERM; started
// again, it has kept the printer and its settings, in a state file of its user's.
TEST(DebianPackage, ServiceCommandLineServesLogsAndStopsOnSigterm)
{
    if (getuid() != 0)
        GTEST_SKIP() << "the test runs the service as another user, which takes root";
    ScratchDirectory directory;
    // Under the sanitizers the leak checker of a process run as the service's user must read its
    // suppressions, which a checkout in a folder only root may pass hides: a copy it can read.
    if (const char* leak_options = std::getenv("LSAN_OPTIONS"); leak_options != nullptr) {
        std::string options = leak_options;
        if (const size_t at = options.find("suppressions="); at != std::string::npos) {
            const size_t start = at + std::strlen("suppressions=");
            const size_t end = std::min(options.find(':', start), options.size());
            const fs::path copy = directory / "lsan-suppressions.txt";
            fs::copy_file(options.substr(start, end - start), copy);
            fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
            options.replace(start, end - start, copy.string());
            setenv("LSAN_OPTIONS", options.c_str(), 1);
        }
    }
    const fs::path root = unpacked_package(directory);
    ASSERT_FALSE(root.empty());
    const std::string unit = text_of_file(root / SERVICE_UNIT_PATH);
    std::vector<std::string> command = exec_start_of(unit);
    ASSERT_GE(command.size(), 2u);
    ASSERT_EQ(command[1], "server");

    const ServiceProgram program(directory, root / command[0].substr(1));
    command[0] = program.path();
    // nobody, nogroup and lp, with the unit's mask.
    const Credentials service_user{65534, 65534, {65534, 7},
                                   static_cast<mode_t>(std::stoul(directive_of(unit, "UMask"), nullptr, 8))};
    fs::permissions(directory.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const std::string& owned : {directory / "state", directory / "spool", directory / "tmp", program.runtime_directory()}) {
        fs::create_directories(owned);
        ASSERT_EQ(chown(owned.c_str(), service_user.user, service_user.group), 0);
    }
    // The runtime directory, and the link from where sub-commands look, which the unit's root
    // step makes, to the socket the server makes there.
    const std::string runtime_directory = "/run/" + directive_of(unit, "RuntimeDirectory");
    EXPECT_NE(unit.find("\nExecStartPre=+/bin/ln -sfn " + directive_of(unit, "RuntimeDirectory") +
                        "/voltena-printer-app.sock /run/voltena-printer-app.sock\n"),
              std::string::npos)
        << unit;
    fs::create_symlink(fs::path(program.runtime_socket()).lexically_relative("/run"), program.local_socket());

    const int port = free_loopback_port();
    bool spool_named = false, socket_named = false;
    for (std::string& word : command) {
        if (word.starts_with("spool-directory=")) {
            EXPECT_EQ(word, "spool-directory=/var/spool/voltena-printer-app");
            word = "spool-directory=" + directory / "spool";
            spool_named = true;
        } else if (word.starts_with("local-socket=")) {
            EXPECT_EQ(word, "local-socket=" + runtime_directory + "/voltena-printer-app.sock");
            word = "local-socket=" + program.runtime_socket();
            socket_named = true;
        } else if (word.starts_with("server-port=")) {
            word = "server-port=" + std::to_string(port);
        }
    }
    EXPECT_TRUE(spool_named) << "the unit leaves the spool directory to the program";
    EXPECT_TRUE(socket_named) << "the unit's server has no socket where sub-commands look";
    // The unit's environment, its state directory this test's; HOME as systemd sets it, the
    // user's home, and a temporary directory of its own (PrivateTmp=).
    const std::string state_setting = directive_of(unit, "Environment");
    EXPECT_EQ(state_setting, "XDG_CONFIG_HOME=/var/lib/voltena-printer-app");
    const std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + program.state_directory(),
                                                  "HOME=" + program.state_directory(), "TMPDIR=" + directory / "tmp"};
    const std::string journal = directory / "journal";
    const auto start = [&](ServiceProcess& server) {
        ASSERT_TRUE(wait_until([&] { return local_socket_accepts(program.local_socket()) || !server.running(); },
                               std::chrono::seconds(20)))
            << text_of_file(journal);
        ASSERT_TRUE(server.running()) << text_of_file(journal);
        // PAPPL 1.3.1's status sub-command never closes its connection: a leak checker (a sanitizer
        // build's) would fail it at its exit for that alone.
        const ChildOutcome status = run_child(
            {.arguments = {program.path(), "status"}, .environment = {{"ASAN_OPTIONS", "detect_leaks=0"}}});
        EXPECT_EQ(status.status, ExitStatus::exited(0)) << status.standard_error;
        EXPECT_TRUE(status.standard_output.starts_with("Running")) << status.standard_output;
    };

    // A printer whose network print server is off: the job's failure is what the log shows.
    const int closed_port = free_loopback_port();
    {
        ServiceProcess server(command, journal, service_user, environment);
        start(server);
        ASSERT_FALSE(HasFailure());
        const ChildOutcome added = program.run({"add", "-d", "office", "-m", "voltena", "-v",
                                                "socket://127.0.0.1:" + std::to_string(closed_port)});
        ASSERT_EQ(added.status, ExitStatus::exited(0)) << added.standard_error;
        const ChildOutcome modified = program.run({"modify", "-d", "office", "-o", "print-quality=draft"});
        ASSERT_EQ(modified.status, ExitStatus::exited(0)) << modified.standard_error;
        const std::string bitmap = directory / "card.bmp";
        test_support::write_file(bitmap, test_support::encode_bitmap(test_support::random_picture(4, 2, 7)));
        const ChildOutcome submitted = program.run({"submit", "-d", "office", bitmap});
        ASSERT_EQ(submitted.status, ExitStatus::exited(0)) << submitted.standard_error;
        EXPECT_TRUE(wait_until(
            [&] { return text_of_file(journal).find("[Printer office] Unable to open device") != std::string::npos; },
            std::chrono::seconds(20)))
            << text_of_file(journal);

        // Queued jobs hold the server up to a minute after SIGTERM: the job is cancelled first.
        ASSERT_EQ(program.run({"cancel", "-d", "office", "-a"}).status, ExitStatus::exited(0));
        EXPECT_TRUE(wait_until([&] { return program.run({"jobs", "-d", "office"}).standard_output.find("processing") ==
                                            std::string::npos; },
                               std::chrono::seconds(20)));
        EXPECT_EQ(server.stop(std::chrono::seconds(15)), ExitStatus::exited(0)) << text_of_file(journal);
    }

    // What journalctl shows: a level letter, the time and the message, one line each; at the
    // unit's level (warnings), no informational or debugging lines.
    const std::string logged = text_of_file(journal);
    const std::regex line_format(R"([WEF] \[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] [^\x00-\x1f\x7f]+)");
    std::istringstream lines(logged);
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_TRUE(std::regex_match(line, line_format)) << "line " << count + 1 << ": " << line;
    EXPECT_GE(count, 1u);
    EXPECT_TRUE(logged.ends_with('\n')) << logged;
    const std::regex device_error(R"(\nE \[[^\]]+\] \[Printer office\] Unable to open device 'socket://127\.0\.0\.1:)" +
                                  std::to_string(closed_port) + "'");
    EXPECT_TRUE(std::regex_search("\n" + logged, device_error)) << logged;

    // Started again, as systemd restarts it: the printer and its setting come back from the state
    // file, the user's alone.
    ASSERT_TRUE(fs::is_regular_file(program.state_file()));
    struct stat state_status {};
    ASSERT_EQ(stat(program.state_file().c_str(), &state_status), 0);
    EXPECT_EQ(state_status.st_uid, service_user.user);
    EXPECT_EQ(state_status.st_mode & 077, 0u) << "others may read the state file";
    {
        ServiceProcess server(command, journal, service_user, environment);
        start(server);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(program.run({"printers"}).standard_output, "office\n");
        // A local user other than root and the service's finds no server of its own and reaches
        // the service through the same link.
        const ChildOutcome listed = run_child(
            {.arguments = {"setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", program.path(), "printers"},
             .environment = {{"HOME", directory / "tmp"}, {"TMPDIR", directory / "tmp"}},
             .time_limit = std::chrono::seconds(30)});
        EXPECT_EQ(listed.status, ExitStatus::exited(0)) << listed.standard_error;
        EXPECT_EQ(listed.standard_output, "office\n");
        const ChildOutcome options = program.run({"options", "-d", "office"});
        EXPECT_NE(options.standard_output.find("-o print-quality=draft (default)"), std::string::npos)
            << options.standard_output;
        EXPECT_EQ(server.stop(std::chrono::seconds(15)), ExitStatus::exited(0)) << text_of_file(journal);
    }
}

}  // namespace
