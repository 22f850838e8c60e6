#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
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
#include "tests/printer_app/application_server.h"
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
    EXPECT_NE(depends.standard_output.find("libpappl1"), std::string::npos) << depends.standard_output;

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
        const std::string program = line.substr(line.find('=') + 1, line.find(' ') - line.find('=') - 1);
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

// Installed into a root of its own by dpkg, which runs the maintainer scripts outside it with
// DPKG_ROOT naming it, as on a machine where systemd is not running: the unit is installed and
// recorded, not enabled; a removal keeps what the service kept, a purge removes it and the links
// of a service the user had enabled.
TEST(DebianPackage, InstallsRemovesAndPurgesInARootWithoutSystemd)
{
    ScratchDirectory directory;
    const std::string package = make_package(directory);
    ASSERT_FALSE(package.empty());
    const fs::path root = directory / "root";
    for (const char* dpkg_directory : {"info", "updates", "triggers"})
        fs::create_directories(root / "var/lib/dpkg" / dpkg_directory);
    test_support::write_file(root / "var/lib/dpkg/status", {});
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
    const fs::path enabled_link = root / "etc/systemd/system/multi-user.target.wants" / SERVICE;
    EXPECT_FALSE(test_support::file_exists(enabled_link)) << "enabled on installation";
    // What deb-systemd-helper knows of the unit: the link that enabling it makes, to be removed on purge.
    const fs::path record = root / "var/lib/systemd/deb-systemd-helper-enabled" / (std::string(SERVICE) + ".dsh-also");
    ASSERT_TRUE(fs::is_regular_file(record));
    EXPECT_NE(text_of_file(record).find("/etc/systemd/system/multi-user.target.wants/voltena-printer-app.service"),
              std::string::npos)
        << text_of_file(record);

    // The user enabled the service and it ran: its state, a spooled job and its socket.
    fs::create_directories(enabled_link.parent_path());
    fs::create_symlink("/" + std::string(SERVICE_UNIT_PATH), enabled_link);
    const fs::path state = root / "var/lib/voltena-printer-app.state";
    const fs::path state_lock = root / "var/lib/voltena-printer-app.state.lock";
    const fs::path spool = root / "var/spool/voltena-printer-app";
    const fs::path local_socket = root / "run/voltena-printer-app.sock";
    fs::create_directories(spool);
    fs::create_directories(local_socket.parent_path());
    test_support::write_file(state, test_support::bytes_of("NextPrinterID 2\n"));
    test_support::write_file(state_lock, test_support::bytes_of("1234\n"));
    test_support::write_file(spool / "p00001j000000001-photo_jpg.prn", {0xff, 0xd8});
    test_support::write_file(local_socket, {});

    dpkg({"--remove", "voltena"});
    EXPECT_FALSE(fs::exists(root / SERVICE_UNIT_PATH));
    EXPECT_FALSE(fs::exists(root / "usr/bin/voltena-printer-app"));
    EXPECT_TRUE(fs::exists(state)) << "a removal lost the printers";
    EXPECT_TRUE(fs::exists(spool / "p00001j000000001-photo_jpg.prn")) << "a removal lost the jobs";

    dpkg({"--purge", "voltena"});
    for (const fs::path& kept : {state, state_lock, spool, local_socket, enabled_link, record})
        EXPECT_FALSE(test_support::file_exists(kept)) << kept << " outlived the purge";
    EXPECT_EQ(test_support::file_exists(host_record), host_had_record) << "the scripts wrote outside the root";
}

// The service's program started through a name of the test's own, so that the state file and
// local socket PAPPL keeps for it as root, /var/lib/NAME.state and /run/NAME.sock, meet no
// installed service and no other test; both are removed when the test ends.
class ServiceProgram {
public:
    ServiceProgram(const ScratchDirectory& directory, const fs::path& program)
        : name_("voltena-service-test-" + directory.path().substr(directory.path().rfind('-') + 1)),
          path_(directory.symbolic_link(name_, program))
    {
    }
    ~ServiceProgram()
    {
        unlink(state_file().c_str());
        unlink((state_file() + ".lock").c_str());
        unlink(local_socket().c_str());
    }
    ServiceProgram(const ServiceProgram&) = delete;
    ServiceProgram& operator=(const ServiceProgram&) = delete;

    const std::string& path() const { return path_; }
    std::string state_file() const { return "/var/lib/" + name_ + ".state"; }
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
    ServiceProcess(const std::vector<std::string>& command, const std::string& journal)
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
            std::vector<char*> argv;
            for (const std::string& word : command)
                argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            std::vector<std::string> variables = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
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

// The unit's command line, run as written, from the unpacked package: only the program's name,
// the port and the spool directory are the test's own. The server answers its own sub-commands
// through its local socket; its log is one line a message, at the level the unit asks for; it
// ends cleanly on SIGTERM; started again, it has kept the printer and its settings.
TEST(DebianPackage, ServiceCommandLineServesLogsAndStopsOnSigterm)
{
    if (getuid() != 0)
        GTEST_SKIP() << "the service runs as root";
    ScratchDirectory directory;
    const fs::path root = unpacked_package(directory);
    ASSERT_FALSE(root.empty());
    std::vector<std::string> command = exec_start_of(text_of_file(root / SERVICE_UNIT_PATH));
    ASSERT_GE(command.size(), 2u);
    ASSERT_EQ(command[1], "server");

    const ServiceProgram program(directory, root / command[0].substr(1));
    command[0] = program.path();
    const int port = free_loopback_port();
    bool spool_named = false;
    for (std::string& word : command) {
        if (word.starts_with("spool-directory=")) {
            EXPECT_EQ(word, "spool-directory=/var/spool/voltena-printer-app");
            word = "spool-directory=" + directory / "spool";
            spool_named = true;
        } else if (word.starts_with("server-port=")) {
            word = "server-port=" + std::to_string(port);
        }
    }
    EXPECT_TRUE(spool_named) << "the unit leaves the spool directory to the program";
    const std::string journal = directory / "journal";
    const auto start = [&](ServiceProcess& server) {
        ASSERT_TRUE(wait_until([&] { return local_socket_accepts(program.local_socket()) || !server.running(); },
                               std::chrono::seconds(20)));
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
        ServiceProcess server(command, journal);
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

    // Started again, as systemd restarts it: the printer and its setting come back from the state file.
    ASSERT_TRUE(fs::is_regular_file(program.state_file()));
    {
        ServiceProcess server(command, journal);
        start(server);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(program.run({"printers"}).standard_output, "office\n");
        const ChildOutcome options = program.run({"options", "-d", "office"});
        EXPECT_NE(options.standard_output.find("-o print-quality=draft (default)"), std::string::npos)
            << options.standard_output;
        EXPECT_EQ(server.stop(std::chrono::seconds(15)), ExitStatus::exited(0)) << text_of_file(journal);
    }
}

}  // namespace
