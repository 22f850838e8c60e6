/*
 * Tests on real TCP connections check how many a server keeps per source address, how long it
 * waits for a request header or a document, and what its clients receive when it has no
 * descriptors left. A test opens sockets with connect_from or connections_from, lets still_open
 * separate those the server has closed, and then uses ask_printer_attributes to see whether a
 * given connection still gets an IPP answer. Sockets are plain descriptors owned by the test, and
 * the helpers that close them also empty the vector they were given. Several steps depend on
 * pauses, because the server takes up and drops connections in its own time after the client's
 * call has returned.
 */
#include <arpa/inet.h>
#include <cups/cups.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/printer_app/documents.h"
#include "tests/support/application_server.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_directory.h"

// What one client may take of the server: connections at once from its address, the time a
// request's header and its document may take, and the log, which must reach no client when
// the server runs out of descriptors. Real clients on raw sockets, from loopback addresses
// of their own (all of 127.0.0.0/8 is the loopback's).

namespace {

using namespace printer_app_tests;
using Clock = std::chrono::steady_clock;

// A connection to the server's port from the source address given, or -1.
int connect_from(const std::string& source, int port)
{
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind fixes only the source address and the system picks a free port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    // Binding has to come before connecting, or the system would choose the source address itself
    // and the connections could not be told apart by address. Success here means only that the
    // kernel completed the handshake: the server may not have accepted the connection yet, and may
    // still close it.
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(descriptor, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// Whether the server has closed the connection (end of file or reset) within the time given;
// bytes it sent meanwhile are added to received.
bool closed_within(int descriptor, std::chrono::milliseconds time, std::string* received = nullptr)
{
    // The deadline is set once, so bytes that keep arriving do not extend the wait.
    const auto deadline = Clock::now() + time;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd waiting{descriptor, POLLIN, 0};
        // A negative timeout would make poll wait for ever, hence the floor of 0. With a time of 0
        // this still looks once, and goes on reading as long as bytes are ready. Running out of
        // time, or a failing poll, counts as still open.
        if (poll(&waiting, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0)
            return false;
        char buffer[4096];
        // End of file gives 0 and a reset gives -1, and both mean closed. Bytes sent before the
        // close are read first, so the close is found on a later turn of the loop.
        const ssize_t got = recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0)
            return true;
        if (received != nullptr)
            received->append(buffer, static_cast<size_t>(got));
    }
}

void close_all(std::vector<int>& descriptors)
{
    for (const int descriptor : descriptors)
        close(descriptor);
    // Emptied so that no number is closed a second time, when it might already belong to a newer
    // socket.
    descriptors.clear();
}

// The connections still open after the server has had a moment to refuse what it refuses.
std::vector<int> still_open(std::vector<int>& descriptors)
{
    // A connect succeeds before the server has decided on the connection, so without this pause
    // connections about to be refused would be counted as held.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<int> open;
    for (const int descriptor : descriptors) {
        // Sockets the server closed are closed on this side too. The rest pass to the caller, who
        // must close them, and the vector given is left empty so that each descriptor has one
        // owner.
        if (closed_within(descriptor, std::chrono::milliseconds(0)))
            close(descriptor);
        else
            open.push_back(descriptor);
    }
    descriptors.clear();
    return open;
}

// Encodes the request as the bytes that go on the wire and deletes it, so the caller must not use
// the request afterwards.
std::string ipp_bytes(ipp_t* request)
{
    std::string bytes;
    // ippWriteIO hands over the message in pieces. Returning the full length tells it that the
    // piece was taken whole.
    const auto append = [](void* context, ipp_uchar_t* buffer, size_t length) -> ssize_t {
        static_cast<std::string*>(context)->append(reinterpret_cast<char*>(buffer), length);
        return static_cast<ssize_t>(length);
    };
    ippWriteIO(&bytes, append, 1, nullptr, request);
    ippDelete(request);
    return bytes;
}

// Builds the whole HTTP request by hand, so that it can be sent on a socket the test opened
// itself. The body is encoded first because Content-Length needs its size. Asking for
// printer-state alone keeps the answer short.
std::string get_printer_attributes_request(const ApplicationServer& server)
{
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, server.printer_uri().c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-state");
    const std::string body = ipp_bytes(request);
    return "POST /ipp/print/photo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
           "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string text_of(const std::string& path)
{
    const std::vector<uint8_t> bytes = test_support::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

struct RawAnswer {
    std::string bytes;      // everything the server sent
    int ipp_status = -1;    // from the body's first bytes, -1 if none came
    // Counted from just before the request is built and sent until the status is read or the wait
    // ends; stays 0 if sending failed.
    double milliseconds = 0;
};

// Sends a Get-Printer-Attributes on the connection and reads its answer (HTTP with a
// Content-Length, as PAPPL answers IPP) within the time given.
RawAnswer ask_printer_attributes(int descriptor, const ApplicationServer& server,
                                 std::chrono::milliseconds time = std::chrono::milliseconds(20000))
{
    RawAnswer answer;
    const auto start = Clock::now();
    const std::string request = get_printer_attributes_request(server);
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. The caller then sees an ipp_status of -1 and no bytes.
    if (send(descriptor, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return answer;
    const auto deadline = start + time;
    for (;;) {
        const size_t header_end = answer.bytes.find("\r\n\r\n");
        // The 8 covers the four bytes of the blank line and the first four of the body: two for
        // the IPP version, two for the status. With the blank line found at 100, at least 108
        // bytes are needed. Reading stops there, so the rest of the answer may be left in the
        // socket and the connection is not fit for a second question.
        if (header_end != std::string::npos && answer.bytes.size() >= header_end + 8) {
            const std::string body = answer.bytes.substr(header_end + 4);
            // The status is big-endian: 0x04 0x00 gives 1024. The casts keep a byte above 0x7F
            // from turning negative where char is signed.
            answer.ipp_status = (static_cast<unsigned char>(body[2]) << 8) | static_cast<unsigned char>(body[3]);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd waiting{descriptor, POLLIN, 0};
        // The remaining time is tested first because a negative timeout would make poll wait
        // without end. On a timeout or a close, the status stays -1 and the bytes received so far
        // are kept for the failure message.
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[4096];
        const ssize_t got = recv(descriptor, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        answer.bytes.append(buffer, static_cast<size_t>(got));
    }
    answer.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return answer;
}

// The test client holds many connections at once.
void allow_open_files(rlim_t wanted)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit is raised, never beyond the hard one, and a limit already high enough is
    // left alone. The result can therefore be lower than wanted.
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::vector<int> connections_from(const std::string& source, int port, int count)
{
    std::vector<int> descriptors;
    for (int opened = 0; opened < count; ++opened) {
        const int descriptor = connect_from(source, port);
        // Connections that fail are left out, so the vector can be shorter than count.
        if (descriptor >= 0)
            descriptors.push_back(descriptor);
    }
    return descriptors;
}

// The unit's LimitNOFILE, the open files the service has.
unsigned long unit_open_files()
{
    std::ifstream unit(VOLTENA_SERVICE_UNIT);
    std::string line;
    while (std::getline(unit, line)) {
        // The first matching line decides, and stoul stops at the first character that is not a
        // digit, so "LimitNOFILE=4096:8192" would give 4096. Without such a line, or if the unit
        // cannot be opened, the result is 0, which the caller tests for.
        if (line.starts_with("LimitNOFILE="))
            return std::stoul(line.substr(std::strlen("LimitNOFILE=")));
    }
    return 0;
}

using Served = ServedPrinter;

TEST(Connections, ALimitOutOfRangeStopsTheServerFromStartingAndNamesTheValue)
{
    const ApplicationServer server;
    // The values are zero, a negative number, numbers too large, an empty string, a word, and a
    // number with a unit behind it.
    for (const char* setting : {"max-connections-per-address=0", "max-connections-per-address=32769",
                                "header-timeout=abc", "header-timeout=", "document-timeout=-5",
                                "document-timeout=86401", "document-timeout=2s"}) {
        SCOPED_TRACE(setting);
        const std::string text = setting;
        // The port is a free one, so that a port already in use is not what stops the server.
        const test_support::ChildOutcome started =
            server.run({"server", "-o", "server-port=" + std::to_string(free_loopback_port()), "-o", text});
        EXPECT_EQ(started.status, test_support::ExitStatus::exited(1));
        const std::string name = text.substr(0, text.find('='));
        // Splitting at the first '=' turns "header-timeout=" into an empty value, for which the
        // message must read "Bad 'header-timeout' value ''".
        const std::string value = text.substr(text.find('=') + 1);
        EXPECT_NE(started.standard_error.find("Bad '" + name + "' value '" + value + "'"), std::string::npos)
            << started.standard_error;
    }
}

// Far above the default cap of 32, yet below the cap of 1000 that the second test sets, so one
// number serves for both being refused and being held.
constexpr int IDLE_CONNECTIONS = 900;

TEST(Connections, IdleConnectionsBeyondTheCapOfTheirAddressAreClosedWhileAnotherClientIsAnswered)
{
    allow_open_files(4 * IDLE_CONNECTIONS);
    Served served;
    std::vector<int> opened = connections_from("127.0.0.1", served.server.port(), IDLE_CONNECTIONS);
    std::vector<int> held = still_open(opened);
    // Of the 900 opened, 868 must have been closed by now.
    EXPECT_EQ(held.size(), 32u) << "the default cap of one address";

    // A second source address has its own count, so this client must be served although the first
    // address is full.
    const int other = connect_from("127.0.0.2", served.server.port());
    ASSERT_GE(other, 0);
    const RawAnswer answer = ask_printer_attributes(other, served.server);
    close(other);
    EXPECT_EQ(answer.ipp_status, IPP_STATUS_OK) << answer.bytes;
    std::cout << "Get-Printer-Attributes from 127.0.0.2 answered in " << answer.milliseconds << " ms with "
              << held.size() << " connections of 127.0.0.1 held and " << IDLE_CONNECTIONS - held.size()
              << " refused\n";
    RecordProperty("answer_milliseconds", std::to_string(answer.milliseconds));

    // One more from the full address is closed at once, unanswered.
    const int refused = connect_from("127.0.0.1", served.server.port());
    // The connect itself succeeds even at the cap, since the kernel completes it. The refusal
    // shows only afterwards, as an end of file with no byte before it.
    ASSERT_GE(refused, 0);
    std::string received;
    EXPECT_TRUE(closed_within(refused, std::chrono::milliseconds(2000), &received));
    EXPECT_EQ(received, "");
    close(refused);

    // Once its connections close, the address is answered again.
    close_all(held);
    // The server has to notice the closed connections before their places count as free.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int again = connect_from("127.0.0.1", served.server.port());
    EXPECT_EQ(ask_printer_attributes(again, served.server).ipp_status, IPP_STATUS_OK);
    close(again);
}

TEST(Connections, NineHundredIdleConnectionsFitTheServicesOpenFilesAndAnotherClientIsAnswered)
{
    const unsigned long open_files = unit_open_files();
    ASSERT_GT(open_files, 0u) << "LimitNOFILE in " << VOLTENA_SERVICE_UNIT;
    allow_open_files(4 * IDLE_CONNECTIONS);
    // The cap is set above 900 so that it refuses none of them. What is tried is whether the open
    // files the unit grants are enough for all of them and one client more.
    Served served({"max-connections-per-address=1000"}, open_files);
    std::vector<int> opened = connections_from("127.0.0.1", served.server.port(), IDLE_CONNECTIONS);
    std::vector<int> held = still_open(opened);
    EXPECT_EQ(held.size(), static_cast<size_t>(IDLE_CONNECTIONS));

    const int other = connect_from("127.0.0.2", served.server.port());
    ASSERT_GE(other, 0);
    const RawAnswer answer = ask_printer_attributes(other, served.server);
    close(other);
    EXPECT_EQ(answer.ipp_status, IPP_STATUS_OK) << answer.bytes;
    std::cout << "Get-Printer-Attributes from 127.0.0.2 answered in " << answer.milliseconds << " ms with "
              << held.size() << " idle connections of 127.0.0.1 held (LimitNOFILE=" << open_files << ")\n";
    RecordProperty("answer_milliseconds", std::to_string(answer.milliseconds));
    close_all(held);
}

TEST(Connections, EachAddressIsCountedApart)
{
    // Four connections from each address against a cap of 3 must leave three on each, six in all;
    // one count shared by both addresses would leave only three.
    Served served({"max-connections-per-address=3"});
    const int port = served.server.port();
    std::vector<int> first = connections_from("127.0.0.1", port, 4);
    std::vector<int> second = connections_from("127.0.0.2", port, 4);
    std::vector<int> first_held = still_open(first);
    std::vector<int> second_held = still_open(second);
    EXPECT_EQ(first_held.size(), 3u);
    EXPECT_EQ(second_held.size(), 3u);

    // A place freed on one address is that address's again.
    close(first_held.back());
    // Removed at once because the next socket may be given the same number, and close_all would
    // otherwise close it twice.
    first_held.pop_back();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int replacement = connect_from("127.0.0.1", port);
    EXPECT_EQ(ask_printer_attributes(replacement, served.server).ipp_status, IPP_STATUS_OK);
    first_held.push_back(replacement);
    close_all(first_held);
    close_all(second_held);
}

TEST(Connections, AHeaderTrickledAByteAtATimeIsClosedAtTheLimit)
{
    Served served({"header-timeout=2"});
    const int trickle = connect_from("127.0.0.1", served.server.port());
    ASSERT_GE(trickle, 0);
    // No blank line follows, so the header is never complete. At a byte every 250 ms its roughly
    // 150 bytes would take over 30 seconds. The gap between bytes stays far below the 2 second
    // limit, so a limit on silence alone would never act; only one on the header as a whole does.
    const std::string header = "POST /ipp/print/photo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
                               "User-Agent: a client that takes its time over every byte of its header\r\n";
    const auto start = Clock::now();
    bool closed = false;
    for (const char byte : header) {
        // closed_within sets the pace and watches for the close at the same time. A send that
        // fails also means that the server has closed.
        if (send(trickle, &byte, 1, MSG_NOSIGNAL) != 1 || closed_within(trickle, std::chrono::milliseconds(250))) {
            closed = true;
            break;
        }
        if (Clock::now() - start > std::chrono::seconds(15))
            break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(trickle);
    EXPECT_TRUE(closed) << "still open after " << seconds << " s";
    // The lower bound rules out a connection refused at the start. It lies below 2 seconds because
    // this clock starts only after the connect, when the server's may already be running.
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 8.0);

    // A request that comes at once is answered.
    const int prompt = connect_from("127.0.0.1", served.server.port());
    EXPECT_EQ(ask_printer_attributes(prompt, served.server).ipp_status, IPP_STATUS_OK);
    close(prompt);
}

// A Print-Job whose document stops after part of it, its connection left open.
http_t* start_stalled_print_job(const Served& served, const std::string& path, const std::string& format)
{
    http_t* http = httpConnect2("127.0.0.1", served.server.port(), nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1,
                                30000, nullptr);
    if (http == nullptr)
        return nullptr;
    ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, served.server.printer_uri().c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format.c_str());
    const std::string document = text_of(path);
    // CUPS_LENGTH_VARIABLE sends the document in chunks without announcing its length, so the
    // server cannot tell from the header how much is still to come. Only the first third is
    // written and no end is marked. cupsSendRequest does not free the request, so it is deleted on
    // both ways out; the connection returned is the caller's to close.
    if (cupsSendRequest(http, request, "/ipp/print/photo", CUPS_LENGTH_VARIABLE) != HTTP_STATUS_CONTINUE ||
        cupsWriteRequestData(http, document.data(), document.size() / 3) != HTTP_STATUS_CONTINUE) {
        ippDelete(request);
        httpClose(http);
        return nullptr;
    }
    ippDelete(request);
    return http;
}

// How the document stops: not another byte, or a byte every 100 ms, which brings less than a
// kilobyte in each document timeout.
enum class Stop { STALLED, TRICKLED };

TEST(Connections, ADocumentThatStopsArrivingEndsItsJobWithTheReasonAndTheNextJobPrints)
{
    struct Case {
        const char* format;
        const char* file;
        Stop stop;
    };
    // The client's writes may meet a connection the server has shut.
    const auto previous = signal(SIGPIPE, SIG_IGN);
    for (const Case& each : {Case{"image/pwg-raster", "page.pwg", Stop::STALLED},
                             Case{"image/jpeg", "page.jpg", Stop::STALLED},
                             Case{"image/pwg-raster", "page.pwg", Stop::TRICKLED}}) {
        SCOPED_TRACE(std::string(each.format) + (each.stop == Stop::TRICKLED ? ", trickled" : ", stalled"));
        // A new server for each case, so that its first job has the number 1, which the wait below
        // relies on.
        Served served({"document-timeout=2"});
        const Picture picture = test_support::random_picture(1275, 400, 7);
        if (std::string(each.format) == "image/jpeg")
            write_jpeg(served.path(each.file), picture);
        else
            write_pwg_raster(served.path(each.file), {picture}, 150, RasterColour::SRGB);

        http_t* stalled = start_stalled_print_job(served, served.path(each.file), each.format);
        ASSERT_NE(stalled, nullptr);
        // Written by this thread while the other reads it, hence atomic.
        std::atomic<bool> ended_job{false};
        std::thread trickle([&] {
            const auto until = Clock::now() + std::chrono::seconds(20);
            // For a stalled document the loop ends before its first turn and nothing more is sent.
            // A trickled one brings about 20 bytes in each 2 second timeout, so a timeout that any
            // byte restarts would never end the job. The 20 seconds bound the thread if the job
            // does not end.
            while (each.stop == Stop::TRICKLED && !ended_job && Clock::now() < until) {
                const char byte = 0;
                cupsWriteRequestData(stalled, &byte, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const auto start = Clock::now();
        const IppAnswer ended = served.server.wait_for_job_end(1, 20);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ended_job = true;
        // The flag is set before the join, or a trickling thread would run on to its own time
        // limit. The join comes before httpClose because the thread writes to that connection. An
        // assertion that left the test while the thread was still running would end the whole
        // program, so the checks wait until after it.
        trickle.join();
        EXPECT_EQ(ended["job-state"], "aborted");
        EXPECT_NE(ended["job-state-message"].find("document stopped arriving"), std::string::npos)
            << ended["job-state-message"];
        EXPECT_LT(seconds, 10.0);

        // The stalled client still holds its connection; the printer takes the next job.
        const IppAnswer next = served.server.print_job(served.path(each.file), each.format);
        EXPECT_EQ(next.status, IPP_STATUS_OK) << next.status_text;
        const int next_job = std::atoi(next["job-id"].c_str());
        EXPECT_EQ(served.server.wait_for_job_end(next_job)["job-state"], "completed");
        httpClose(stalled);
    }
    signal(SIGPIPE, previous);
}

// A line as PAPPL's log writes it: its level's letter, then the time in brackets.
bool has_log_line(const std::string& bytes)
{
    static const std::regex LOG_LINE(R"([DIWEF] \[20[0-9]{2}-[0-9]{2}-[0-9]{2}T)");
    // The second search finds log text even when the start of its line, with level and time, did
    // not arrive.
    return std::regex_search(bytes, LOG_LINE) || bytes.find("Accepted connection") != std::string::npos;
}

int open_descriptors(pid_t process)
{
    // Each entry of the process's fd directory is one open descriptor.
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/fd"))
        ++count;
    return count;
}

// The server's soft limit; its hard limit stays, so that the soft one can be raised again.
void limit_open_files(pid_t process, rlim_t files)
{
    rlimit limit{};
    // A failed ASSERT leaves only this function, not the test that called it, which goes on with
    // the failure recorded.
    ASSERT_EQ(prlimit(process, RLIMIT_NOFILE, nullptr, &limit), 0) << std::strerror(errno);
    limit.rlim_cur = std::min(files, limit.rlim_max);
    ASSERT_EQ(prlimit(process, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
}

TEST(Connections, NoLogLineReachesAClientWhenDescriptorsRunOutAndTheServerRecovers)
{
    Served served;
    ApplicationServer& server = served.server;
    const pid_t process = server.process_id();
    // A few descriptors to spare, then none: the log's rotation is due (the file is past a
    // megabyte) and the server is told to reopen its log, both while it cannot open a file.
    limit_open_files(process, static_cast<rlim_t>(open_descriptors(process) + 3));
    std::vector<int> connections = connections_from("127.0.0.1", server.port(), 12);
    {
        // Opened for appending, so that what the server has logged so far is kept while the file
        // grows by a megabyte.
        std::ofstream log(server.scratch() / "server.log", std::ios::app);
        log << std::string(1024 * 1024, '.') << '\n';
    }
    // The pauses here give the server time to act on the grown file and on each signal while it is
    // still short of descriptors.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(process, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(process, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Places free up one by one and are taken by the connections that waited, and by new ones.
    std::string received;
    for (int round = 0; round < 4; ++round) {
        // What the server has sent is read before the close, since it would be lost afterwards and
        // a log line among it would go unseen.
        closed_within(connections.front(), std::chrono::milliseconds(0), &received);
        close(connections.front());
        connections.erase(connections.begin());
        const int added = connect_from("127.0.0.1", server.port());
        if (added >= 0)
            connections.push_back(added);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    int answered = 0;
    for (const int connection : connections) {
        // A connection still waiting for a place gets no answer, so the wait is short and a status
        // of -1 is no failure. One answered connection is enough, but the bytes from all of them
        // are searched for log lines.
        const RawAnswer answer = ask_printer_attributes(connection, server, std::chrono::milliseconds(1500));
        received += answer.bytes;
        answered += answer.ipp_status == IPP_STATUS_OK;
    }
    EXPECT_GT(answered, 0);
    std::cout << "answered " << answered << " of " << connections.size() << "\n";
    close_all(connections);
    EXPECT_FALSE(has_log_line(received)) << received.substr(0, 2000);

    // With every connection closed the server answers again, its descriptors as few as before,
    // and logs to its file, never to its standard error.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int recovered = -1;
    // Tries until the first good answer, at most 20 times. The lowered limit is still in force, so
    // descriptors the server had failed to give back would keep it from answering.
    for (int attempt = 0; attempt < 20 && recovered != IPP_STATUS_OK; ++attempt) {
        const int connection = connect_from("127.0.0.1", server.port());
        const RawAnswer answer = ask_printer_attributes(connection, server, std::chrono::milliseconds(2000));
        EXPECT_FALSE(has_log_line(answer.bytes)) << answer.bytes;
        recovered = answer.ipp_status;
        close(connection);
    }
    EXPECT_EQ(recovered, IPP_STATUS_OK);
    // Raised only after the recovery has been shown, to leave room for the ordinary client request
    // that follows.
    limit_open_files(process, 1024);
    EXPECT_EQ(server.printer_attributes().status, IPP_STATUS_OK);
    EXPECT_FALSE(has_log_line(text_of(server.scratch() / "server.out")));
    EXPECT_NE(text_of(server.scratch() / "server.log").find("Get-Printer-Attributes"),
              std::string::npos);
}

}  // namespace
