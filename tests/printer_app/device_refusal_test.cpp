#include <gtest/gtest.h>

#include <cups/cups.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "printer/host/stream_parser.h"
#include "tests/printer_app/documents.h"
#include "tests/support/application_server.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/scratch_directory.h"

// A printer application's devices are printers: no client, root or not, gets a printer made on
// a file, and an lpdev: device that is not a printer's is never opened for writing, nor opened
// at all where an open would be seen; the refusal names the URI or the path, and why.

namespace {

using namespace printer_app_tests;

const std::vector<uint8_t> KEPT = {'k', 'e', 'e', 'p'};

// A path in a folder of root's alone.
std::string root_only(const test_support::ScratchDirectory& scratch, const std::string& name)
{
    const std::string folder = scratch / "root-only";
    mkdir(folder.c_str(), 0700);
    return folder + "/" + name;
}

IppAnswer create_printer(const ApplicationServer& server, const std::string& printer, const std::string& device_uri)
{
    http_t* http = httpConnect2("127.0.0.1", server.port(), nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000,
                                nullptr);
    if (http == nullptr)
        throw std::runtime_error("cannot connect to the application");
    ipp_t* request = ippNewRequest(IPP_OP_CREATE_PRINTER);
    const std::string system_uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/system";
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, system_uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "printer-service-type", nullptr, "print");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "smi55357-device-uri", nullptr, device_uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "smi55357-driver", nullptr, "voltena");
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, printer.c_str());
    IppAnswer answer = answer_of(cupsDoRequest(http, request, "/ipp/system"));
    httpClose(http);
    return answer;
}

IppAnswer system_attributes(const ApplicationServer& server)
{
    http_t* http = httpConnect2("127.0.0.1", server.port(), nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000,
                                nullptr);
    if (http == nullptr)
        throw std::runtime_error("cannot connect to the application");
    ipp_t* request = ippNewRequest(IPP_OP_GET_SYSTEM_ATTRIBUTES);
    const std::string system_uri = "ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/system";
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, system_uri.c_str());
    IppAnswer answer = answer_of(cupsDoRequest(http, request, "/ipp/system"));
    httpClose(http);
    return answer;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// What poll says of a descriptor now, without waiting.
short events_of(int descriptor)
{
    pollfd polled{descriptor, POLLIN, 0};
    return poll(&polled, 1, 0) > 0 ? polled.revents : 0;
}

TEST(KernelDevice, NoClientGetsAPrinterMadeOnAFile)
{
    ApplicationServer server;
    const std::string target = root_only(server.scratch(), "target");
    test_support::write_file(target, KEPT);
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);

    const IppAnswer system = system_attributes(server);
    const std::string schemes = system["smi55357-device-uri-schemes-supported"];
    // The program's own schemes, and PAPPL's network and USB ones (registered through the
    // program's mend of their writes).
    for (const char* scheme : {"lpdev", "socket", "snmp", "dnssd", "usb"})
        EXPECT_TRUE(contains(schemes, scheme)) << scheme << " is not among " << schemes;
    EXPECT_FALSE(contains(schemes, "file")) << schemes;

    // The program's own add, by root and by a user of no privilege.
    const std::string uri = "file://" + target;
    for (const bool as_nobody : {false, true}) {
        const std::vector<std::string> add = {"add", "-d", "f", "-m", "voltena", "-v", uri};
        const test_support::ChildOutcome added = as_nobody ? server.run_as_nobody(add) : server.run(add);
        EXPECT_EQ(added.status, test_support::ExitStatus::exited(1)) << added.standard_error;
        // A user of no privilege administers nothing, so is refused before the device is looked at.
        if (as_nobody)
            EXPECT_TRUE(contains(added.standard_error, "which user nobody may not")) << added.standard_error;
        else
            EXPECT_TRUE(contains(added.standard_error, "'" + uri + "' refused") &&
                        contains(added.standard_error, "never to a file"))
                << added.standard_error;
    }
    // Create-Printer itself, with the file: URI however it is spelt.
    for (const std::string& spelt : {uri, "file:" + target, "FILE://" + target, "file://localhost" + target,
                                     "file://" + target + "?ext=prn"}) {
        const IppAnswer created = create_printer(server, "f", spelt);
        EXPECT_EQ(created.status, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES) << spelt << ": " << created.status_text;
        EXPECT_TRUE(contains(created.status_text, "'" + spelt + "' refused")) << created.status_text;
        EXPECT_EQ(created["smi55357-device-uri"], spelt);
    }
    EXPECT_EQ(server.printer_attributes("f").status, IPP_STATUS_ERROR_NOT_FOUND);
    // Bytes for the printer that was not made reach nothing.
    const std::string stream = server.scratch() / "x.prn";
    test_support::write_file(stream, {0x1b, '@', 'x'});
    const test_support::ChildOutcome submitted = server.run_as_nobody(
        {"submit", "-d", "f", "-o", "document-format=application/vnd.voltena-stream", stream});
    EXPECT_NE(submitted.status, test_support::ExitStatus::exited(0)) << submitted.standard_output;
    EXPECT_TRUE(contains(submitted.standard_error, "/ipp/print/f not found")) << submitted.standard_error;
    EXPECT_EQ(test_support::read_file(target), KEPT);
    // A device URI of PAPPL's own schemes is still taken.
    EXPECT_EQ(create_printer(server, "s", "socket://127.0.0.1:9").status, IPP_STATUS_OK);
}

// lpdev: URIs that name no device plainly are refused at once, before any file is looked at.
TEST(KernelDevice, AnLpdevUriMustNameAPathPlainly)
{
    ApplicationServer server;
    for (const std::string uri : {"lpdev:///dev/usb/../../etc/shadow", "lpdev:///dev/./null", "lpdev://printhost/dev/lp0",
                                   "lpdev:///dev/%2e%2e/etc/shadow", "lpdev:///dev/lp0?x=1"}) {
        const test_support::ChildOutcome added = server.run({"add", "-d", "p", "-m", "voltena", "-v", uri});
        EXPECT_EQ(added.status, test_support::ExitStatus::exited(1)) << uri;
        EXPECT_TRUE(contains(added.standard_error, "'" + uri + "' refused")) << added.standard_error;
    }
    EXPECT_EQ(server.printer_attributes("p").status, IPP_STATUS_ERROR_NOT_FOUND);
}

// Each of these is taken as a printer's URI, and its job ends aborted with the path and the
// reason; nothing is written to any of them, and none that would see an open sees one.
TEST(KernelDevice, WhatIsNotAPrinterDeviceAbortsTheJobUnopened)
{
    ApplicationServer server;  // FIFOs not allowed
    const test_support::ScratchDirectory& scratch = server.scratch();

    // A FIFO of root's alone, read by the test: a writer's open and close would show as a hang-up.
    const std::string fifo = root_only(scratch, "lp0");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    const int fifo_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo_reader, 0) << strerror(errno);
    // A terminal: an open and close of its far end hangs it up, which its near end sees.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(terminal, 0) << strerror(errno);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string terminal_path = ptsname(terminal);
    // A listening socket: a connection would wait to be accepted.
    const std::string socket_path = scratch / "lp.socket";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 4), 0);
    const std::string file = scratch / "lp.file";
    test_support::write_file(file, KEPT);
    const std::string folder = scratch / "lp.folder";
    mkdir(folder.c_str(), 0755);
    const std::string link_to_zero = scratch / "lp.link";
    ASSERT_EQ(symlink("/dev/zero", link_to_zero.c_str()), 0);

    struct Case {
        std::string path;
        std::string why;
        std::function<void()> untouched;
    };
    std::vector<Case> cases = {
        {fifo, "a FIFO, which this server takes only when started with -o fifo-devices=allowed",
         [&] { EXPECT_EQ(events_of(fifo_reader), 0) << "the FIFO was opened for writing"; }},
        {file, "an ordinary file", [&] { EXPECT_EQ(test_support::read_file(file), KEPT); }},
        {"/dev/null", "a character device of another driver (1:3)", {}},
        {"/dev/zero", "a character device of another driver (1:5)", {}},
        {link_to_zero, "a character device of another driver (1:5)", {}},
        {terminal_path, "a character device of another driver (136:",
         [&] { EXPECT_EQ(events_of(terminal), 0) << "the terminal was opened"; }},
        {folder, "a directory", {}},
        {socket_path, "a socket",
         [&] { EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "the socket was connected to"; }},
    };
    if (struct stat disk {}; stat("/dev/loop0", &disk) == 0 && S_ISBLK(disk.st_mode))
        cases.push_back({"/dev/loop0", "a block device", {}});

    const std::string document = scratch / "photo.png";
    write_png(document, test_support::random_picture(20, 20, 8));
    std::vector<int> jobs;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string printer = "c" + std::to_string(i);
        server.add_printer("lpdev://" + cases[i].path, printer);
        jobs.push_back(server.submit(document, {}, printer));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const IppAnswer ended = server.wait_for_job_end(jobs[i], 60, "c" + std::to_string(i));
        EXPECT_EQ(ended["job-state"], "aborted") << cases[i].path;
        const std::string message = ended["job-state-message"];
        EXPECT_TRUE(contains(message, "'" + cases[i].path + "' is " + cases[i].why)) << message;
        if (cases[i].untouched)
            cases[i].untouched();
    }
    // What the probes would have seen: the terminal's far end opened and closed hangs it up.
    const int far_end = open(terminal_path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(far_end, 0) << strerror(errno);
    close(far_end);
    EXPECT_NE(events_of(terminal) & POLLHUP, 0);
    EXPECT_TRUE(server.running());
    close(listener);
    close(terminal);
    close(fifo_reader);
}

// The same FIFO of root's alone is a printer only for a server started with FIFO_DEVICES.
TEST(KernelDevice, AFifoIsAPrinterOnlyWhereTheServerAllowsIt)
{
    for (const bool allowed : {false, true}) {
        ApplicationServer server("127.0.0.1", allowed ? std::vector<std::string>{FIFO_DEVICES}
                                                      : std::vector<std::string>{});
        const std::string fifo = root_only(server.scratch(), "lp0");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0) << strerror(errno);
        server.add_printer("lpdev://" + fifo);
        const std::string document = server.scratch() / "photo.png";
        write_png(document, test_support::random_picture(40, 30, 9));
        const int job = server.submit(document);
        // Read until the writer closes (a hang-up once something was read), or the job ends.
        std::vector<uint8_t> stream;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd polled{reader, POLLIN, 0};
            if (poll(&polled, 1, 100) > 0 && (polled.revents & POLLIN) != 0) {
                uint8_t block[65536];
                const ssize_t got = read(reader, block, sizeof block);
                if (got > 0)
                    stream.insert(stream.end(), block, block + got);
                continue;
            }
            if ((polled.revents & POLLHUP) != 0 ||
                (!allowed && server.job_attributes(job)["job-state"] == "aborted"))
                break;
        }
        const IppAnswer ended = server.wait_for_job_end(job);
        if (allowed) {
            EXPECT_EQ(ended["job-state"], "completed") << ended["job-state-message"];
            EXPECT_EQ(printer_stream::parse_stream(stream).end, printer_stream::StreamEnd::COMPLETE);
        } else {
            EXPECT_EQ(ended["job-state"], "aborted");
            EXPECT_TRUE(contains(ended["job-state-message"], "'" + fifo + "' is a FIFO")) << ended["job-state-message"];
            EXPECT_TRUE(stream.empty());
            EXPECT_EQ(events_of(reader), 0) << "the FIFO was opened for writing";
        }
        close(reader);
    }
}

TEST(KernelDevice, TheFifoOptionTakesAllowedOrRefusedOnly)
{
    ApplicationServer server;
    const test_support::ChildOutcome started = server.run({"server", "-o", "fifo-devices=yes"});
    EXPECT_EQ(started.status, test_support::ExitStatus::exited(1));
    EXPECT_TRUE(contains(started.standard_error, "Bad 'fifo-devices' value 'yes'")) << started.standard_error;
}

}  // namespace
