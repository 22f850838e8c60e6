#include <gtest/gtest.h>

#include <cups/cups.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/printer_app/documents.h"
#include "tests/printer_app_load/ipp_requests.h"
#include "tests/printer_app_load/recording_printer.h"
#include "tests/support/application_server.h"

// What the server keeps of its printers when saving goes wrong (a full disk, a kill in the
// middle of a save), one server to a state, printers added while it runs deleted by every
// client, and a job whose document is refused after its creation.

namespace {

using namespace printer_app_load;
using printer_app_tests::answer_of;
using printer_app_tests::ApplicationServer;
using printer_app_tests::QUIET_LOG;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string text_of(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool wait_until(const std::function<bool()>& condition, int seconds)
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A state file read as PAPPL reads it: lines of "Key value" (or a bare key), each printer
// between "<Printer ...>" and "</Printer>". whole is false for anything else: an empty file, a
// last line cut short, a printer left open.
struct SavedState {
    bool whole = false;
    std::set<std::string> printers;
    std::map<std::string, std::string> locations;  // geo-locations of the printers that have one
};

SavedState read_state(const std::string& path)
{
    SavedState state;
    const std::string text = text_of(path);
    if (text.empty() || text.back() != '\n' || !contains(text, "\nUUID "))
        return state;
    std::istringstream lines(text);
    std::string line;
    bool in_printer = false;
    std::string printer;
    while (std::getline(lines, line)) {
        if (line.starts_with("<Printer ")) {
            const size_t name = line.find(" name=\"");
            if (in_printer || name == std::string::npos || !line.ends_with(">"))
                return state;
            printer = line.substr(name + 7, line.find('"', name + 7) - name - 7);
            state.printers.insert(printer);
            in_printer = true;
        } else if (line == "</Printer>") {
            if (!in_printer)
                return state;
            in_printer = false;
        } else if (line.empty() || line.starts_with(" ")) {
            return state;
        } else if (in_printer && line.starts_with("Geolocation ")) {
            state.locations[printer] = line.substr(12);
        }
    }
    state.whole = !in_printer;
    return state;
}

// A request over the server's local socket, where root administers it.
IppAnswer ask_locally(const ApplicationServer& server, ipp_t* request, const char* resource)
{
    http_t* http = httpConnect2(server.local_socket().c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1,
                                10000, nullptr);
    if (http == nullptr) {
        ippDelete(request);
        return {};
    }
    IppAnswer answer = answer_of(cupsDoRequest(http, request, resource));
    httpClose(http);
    return answer;
}

// printer-geo-location: PAPPL 1.3.1 takes printer-location, -organization and
// -organizational-unit in a Set-Printer-Attributes as a geo-location, and so refuses them.
// The printers the server lists (Get-Printers over its local socket, as the program's own
// "printers" sub-command asks; that one would start a server of its own where none answers,
// and outlive the test).
std::set<std::string> printers_listed(const ApplicationServer& server)
{
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTERS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, "ipp://localhost/ipp/system");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
    std::set<std::string> names;
    http_t* http = httpConnect2(server.local_socket().c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1,
                                10000, nullptr);
    if (http == nullptr) {
        ippDelete(request);
        return {"(no answer)"};
    }
    ipp_t* response = cupsDoRequest(http, request, "/ipp/system");
    httpClose(http);
    for (ipp_attribute_t* attribute = ippFindAttribute(response, "printer-name", IPP_TAG_NAME); attribute != nullptr;
         attribute = ippFindNextAttribute(response, "printer-name", IPP_TAG_NAME))
        names.insert(ippGetString(attribute, 0, nullptr));
    ippDelete(response);
    return names;
}

IppAnswer set_location(const ApplicationServer& server, const std::string& printer, const std::string& location)
{
    ipp_t* request = ippNewRequest(IPP_OP_SET_PRINTER_ATTRIBUTES);
    const std::string uri = "ipp://localhost/ipp/print/" + printer;
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, "printer-geo-location", nullptr, location.c_str());
    return ask_locally(server, request, ("/ipp/print/" + printer).c_str());
}

// /var/lib, where PAPPL keeps the state as root, as a small tmpfs of this test's own: a mount
// namespace of the test's thread, so that nothing else on the machine sees it, and the
// servers the test starts inherit it.
class SmallStateDisk {
public:
    static constexpr char DIRECTORY[] = "/var/lib";

    SmallStateDisk()
    {
        if (getuid() != 0) {
            why_not_ = "mounting a tmpfs needs root";
        } else if (unshare(CLONE_NEWNS) != 0) {
            why_not_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_not_ = std::string("making / private: ") + std::strerror(errno);
        } else if (mount("voltena-state-test", DIRECTORY, "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0755") != 0) {
            why_not_ = std::string("mounting a tmpfs on /var/lib: ") + std::strerror(errno);
        } else {
            mounted_ = true;
        }
    }
    ~SmallStateDisk()
    {
        if (mounted_)
            umount2(DIRECTORY, MNT_DETACH);
    }
    SmallStateDisk(const SmallStateDisk&) = delete;
    SmallStateDisk& operator=(const SmallStateDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }

    // Writes a file until the disk is full; the bytes it took.
    size_t fill()
    {
        const int file = open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<char> block(4096, 'x');
        size_t written = 0;
        for (;;) {
            const ssize_t wrote = write(file, block.data(), block.size());
            if (wrote <= 0)
                break;
            written += static_cast<size_t>(wrote);
        }
        close(file);
        return written;
    }
    void free_space() { unlink(filler_.c_str()); }

private:
    bool mounted_ = false;
    std::string why_not_;
    std::string filler_ = std::string(DIRECTORY) + "/filler";
};

TEST(State, AFullDiskKeepsTheLastSavedStateAndTheLogSaysWhy)
{
    SmallStateDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << "no small disk for the state: " << disk.why_not();
    ApplicationServer server("127.0.0.1", {QUIET_LOG});
    server.add_printer("socket://127.0.0.1:9", "kept");
    const std::string state = server.state_file();
    ASSERT_TRUE(wait_until([&] { return read_state(state).printers == std::set<std::string>{"kept"}; }, 10))
        << text_of(state);
    const std::string saved = text_of(state);
    ASSERT_GT(disk.fill(), 0u);

    // The printer is added; its save fails, and the state saved before stays as it was.
    server.add_printer("socket://127.0.0.1:9", "lost");
    const std::string log = server.scratch() / "server.log";
    const std::string why = "Unable to save the state to '" + state + "': writing " + state +
                            ".new: No space left on device. The state saved before is kept";
    ASSERT_TRUE(wait_until([&] { return contains(text_of(log), why); }, 10)) << text_of(log);
    EXPECT_EQ(text_of(state), saved);
    EXPECT_FALSE(test_support::file_exists(state + ".new"));

    // Killed with the disk still full, it comes back with the printers saved before.
    server.stop_with(SIGKILL, std::chrono::seconds(10));
    server.start();
    EXPECT_EQ(printers_listed(server), (std::set<std::string>{"kept"}));
    EXPECT_EQ(text_of(state), saved);

    // A change the full disk refused is saved once there is room again, without another change.
    server.add_printer("socket://127.0.0.1:9", "later");
    const auto failures = [&] {
        size_t count = 0;
        const std::string text = text_of(log);
        for (size_t at = text.find(why); at != std::string::npos; at = text.find(why, at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(wait_until([&] { return failures() >= 2; }, 10)) << text_of(log);
    disk.free_space();
    EXPECT_TRUE(wait_until([&] { return read_state(state).printers == std::set<std::string>{"kept", "later"}; }, 25))
        << text_of(state) << text_of(log);
    EXPECT_TRUE(contains(text_of(log), "Saved the state to '" + state + "' again.")) << text_of(log);
}

TEST(State, AKillDuringARunOfSavesLeavesAWholeStateWithItsPrinters)
{
    ApplicationServer server("127.0.0.1", {QUIET_LOG});
    const std::vector<std::string> printers = {"photo", "second", "third", "fourth"};
    for (const std::string& printer : printers)
        server.add_printer("socket://127.0.0.1:9", printer);
    const std::string state = server.state_file();
    std::mt19937 random(20261221);
    int killed_inside_a_save = 0;
    constexpr int ROUNDS = 8;
    for (int round = 0; round < ROUNDS; ++round) {
        // Clients change the printers' geo-locations, one save after another, until the kill.
        std::atomic<bool> stop{false};
        std::atomic<int> changes{0};
        std::vector<std::thread> clients;
        for (size_t client = 0; client < printers.size(); ++client)
            clients.emplace_back([&, client] {
                for (int n = 0; !stop; ++n) {
                    if (set_location(server, printers[client], "geo:" + std::to_string(n % 90) + "," + std::to_string(client)).status != IPP_STATUS_OK)
                        break;
                    ++changes;
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(400, 900)(random)));
        server.stop_with(SIGKILL, std::chrono::seconds(10));
        stop = true;
        for (std::thread& client : clients)
            client.join();
        ASSERT_GT(changes, 0) << "round " << round;
        if (test_support::file_exists(state + ".new"))
            ++killed_inside_a_save;

        const SavedState saved = read_state(state);
        ASSERT_TRUE(saved.whole) << "round " << round << ":\n" << text_of(state);
        EXPECT_EQ(saved.printers, std::set<std::string>(printers.begin(), printers.end())) << "round " << round;
        // Changes stop reaching the disk only when the server is killed: by then, one of them
        // is there for each printer.
        EXPECT_EQ(saved.locations.size(), printers.size()) << text_of(state);

        server.start();
        EXPECT_EQ(printers_listed(server), saved.printers);
        const IppAnswer photo = printer_attributes(server.port(), "photo");
        EXPECT_EQ(photo["printer-geo-location"], (saved.locations.contains("photo") ? saved.locations.at("photo") : std::string())) << "round " << round;
        EXPECT_FALSE(test_support::file_exists(state + ".new"));
    }
    std::cout << "killed inside a save (STATE.new left behind) in " << killed_inside_a_save << " of " << ROUNDS
              << " rounds\n";
}

TEST(State, ASecondServerOnTheSameStateRefusesNamingTheFirstWhichGoesOnServing)
{
    ApplicationServer server("127.0.0.1", {QUIET_LOG});
    server.add_printer("socket://127.0.0.1:9");
    const std::string state = server.state_file();
    ASSERT_TRUE(wait_until([&] { return read_state(state).printers.size() == 1; }, 10));
    const std::string saved = text_of(state);
    struct stat socket_before{};
    ASSERT_EQ(stat(server.local_socket().c_str(), &socket_before), 0);

    const test_support::ChildOutcome second =
        server.run({"server", "-o", "server-port=" + std::to_string(printer_app_tests::free_loopback_port()), "-o",
                    "listen-hostname=127.0.0.1", "-o", "spool-directory=" + server.scratch() / "second-spool", "-o",
                    "log-file=" + server.scratch() / "second.log"});
    EXPECT_EQ(second.status, test_support::ExitStatus::exited(1)) << second.standard_error;
    EXPECT_TRUE(contains(second.standard_error, "Another server (process " + std::to_string(server.process_id()) +
                                                    ") is running with the state '" + state + "'"))
        << second.standard_error;

    // The first keeps its socket, its state and its clients.
    struct stat socket_after{};
    ASSERT_EQ(stat(server.local_socket().c_str(), &socket_after), 0);
    EXPECT_EQ(socket_after.st_ino, socket_before.st_ino);
    EXPECT_EQ(text_of(state), saved);
    EXPECT_EQ(printers_listed(server), (std::set<std::string>{"photo"}));
    EXPECT_EQ(printer_attributes(server.port(), "photo").status, IPP_STATUS_OK);

    // A killed server's lock goes with it: the next one starts on the same state.
    server.stop_with(SIGKILL, std::chrono::seconds(10));
    server.start();
    EXPECT_EQ(printers_listed(server), (std::set<std::string>{"photo"}));
}

TEST(State, PrintersAddedWhileTheServerRunsHaveTheirIdsAndAreDeletedByEveryClient)
{
    ApplicationServer server("127.0.0.1", {QUIET_LOG});
    server.add_printer("socket://127.0.0.1:9");
    server.add_printer("socket://127.0.0.1:9", "second");
    const int photo_id = std::atoi(printer_attributes(server.port(), "photo")["printer-id"].c_str());
    const int second_id = std::atoi(printer_attributes(server.port(), "second")["printer-id"].c_str());
    EXPECT_GT(photo_id, 0);
    EXPECT_GT(second_id, photo_id);

    // The command line asks the printer for its id, then deletes it by id.
    const test_support::ChildOutcome deleted = server.run({"delete", "-d", "second"});
    EXPECT_EQ(deleted.status, test_support::ExitStatus::exited(0)) << deleted.standard_error;
    EXPECT_EQ(printers_listed(server), (std::set<std::string>{"photo"}));

    // Delete-Printer by the id the printer reports.
    ipp_t* request = ippNewRequest(IPP_OP_DELETE_PRINTER);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, "ipp://localhost/ipp/system");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "printer-id", photo_id);
    const IppAnswer removed = ask_locally(server, request, "/ipp/system");
    EXPECT_EQ(removed.status, IPP_STATUS_OK) << removed.status_text;
    EXPECT_TRUE(printers_listed(server).empty());

    // After a restart no id comes back: a client that kept one names no other printer.
    server.stop_with(SIGTERM, std::chrono::seconds(30));
    server.start();
    server.add_printer("socket://127.0.0.1:9", "third");
    const int third_id = std::atoi(printer_attributes(server.port(), "third")["printer-id"].c_str());
    EXPECT_GT(third_id, second_id);
    const test_support::ChildOutcome deleted_again = server.run({"delete", "-d", "third"});
    EXPECT_EQ(deleted_again.status, test_support::ExitStatus::exited(0)) << deleted_again.standard_error;
}

IppAnswer create_job(int port, const std::string& printer)
{
    ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/" + printer;
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "refused");
    http_t* http = httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    IppAnswer answer = answer_of(cupsDoRequest(http, request, ("/ipp/print/" + printer).c_str()));
    httpClose(http);
    return answer;
}

IppAnswer send_document(int port, const std::string& printer, int job_id, const std::string& format,
                        const std::string& path)
{
    ipp_t* request = ippNewRequest(IPP_OP_SEND_DOCUMENT);
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/" + printer;
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format.c_str());
    ippAddBoolean(request, IPP_TAG_OPERATION, "last-document", 1);
    http_t* http = httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    IppAnswer answer = answer_of(cupsDoFileRequest(http, request, ("/ipp/print/" + printer).c_str(), path.c_str()));
    httpClose(http);
    return answer;
}

TEST(State, ADocumentRefusedAfterCreateJobEndsItsJobAbortedWithTheReason)
{
    ApplicationServer server("127.0.0.1", {QUIET_LOG});
    RecordingPrinter device;
    server.add_printer(device.uri());
    const std::string dir = server.scratch().path() + "/";
    // Bytes of no format the printer knows, as `lp` of a random file sends them through CUPS.
    std::string noise(4096, '\0');
    std::mt19937 random(7);
    for (char& byte : noise)
        byte = static_cast<char>(random() & 0x7f);
    noise[0] = '\x01';
    std::ofstream(dir + "noise.bin") << noise;
    std::ofstream(dir + "note.txt") << "a note\n";

    struct Refusal {
        const char* format;
        const char* file;
        const char* reason;
    };
    static constexpr Refusal REFUSALS[] = {
        {"application/octet-stream", "noise.bin", "The document's format cannot be told from its first bytes"},
        {"text/plain", "note.txt", "Unsupported document format text/plain"},
    };
    for (const Refusal& refusal : REFUSALS) {
        SCOPED_TRACE(refusal.format);
        const IppAnswer created = create_job(server.port(), "photo");
        ASSERT_EQ(created.status, IPP_STATUS_OK) << created.status_text;
        const int job = job_id_of(created);
        const IppAnswer sent = send_document(server.port(), "photo", job, refusal.format, dir + refusal.file);
        EXPECT_EQ(sent.status, IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED) << sent.status_text;

        const IppAnswer ended = wait_for_end(server.port(), "photo", job, 10);
        EXPECT_EQ(ended["job-state"], "aborted");
        EXPECT_TRUE(contains(ended["job-state-message"], refusal.reason)) << ended["job-state-message"];
        EXPECT_TRUE(contains(ended["job-state-reasons"], "aborted-by-system")) << ended["job-state-reasons"];
        EXPECT_TRUE(contains(ended["job-state-reasons"], "document-format-error")) << ended["job-state-reasons"];
    }

    // The printer goes on with the next job.
    printer_app_tests::write_jpeg(dir + "photo.jpg", test_support::random_picture(120, 90, 1));
    const IppAnswer printed = print_file(server.port(), "photo", dir + "photo.jpg", "image/jpeg");
    ASSERT_EQ(printed.status, IPP_STATUS_OK) << printed.status_text;
    EXPECT_EQ(wait_for_end(server.port(), "photo", job_id_of(printed), 60)["job-state"], "completed");
}

}  // namespace
