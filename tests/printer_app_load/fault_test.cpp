#include <gtest/gtest.h>

#include <cups/ipp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/printer_app/documents.h"
#include "tests/printer_app_load/huge_raster.h"
#include "tests/printer_app_load/ipp_requests.h"
#include "tests/printer_app_load/recording_printer.h"
#include "tests/support/application_server.h"
#include "tests/support/wait_until.h"

// What goes wrong around the application, and what it does then: a printer that goes away in
// the middle of a job, a stop while jobs wait, a client that sends gigabytes, and clients that
// connect and say nothing.

namespace {

using namespace printer_app_load;
using printer_app_tests::ApplicationServer;
using printer_app_tests::ProcessMemory;
using printer_app_tests::QUIET_LOG;
using printer_app_tests::PageStreams;
using printer_app_tests::RasterColour;
using test_support::Picture;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(Faults, APrinterThatGoesAwayMidJobAndComesBackFiveSecondsLaterPrintsTheNextJob)
{
    ApplicationServer server("127.0.0.1", {QUIET_LOG});
    RecordingPrinter device;
    server.add_printer(device.uri());
    const std::string dir = server.scratch().path() + "/";
    // Two US Letter pages of noise, 6.3 MB each: the printer goes away a megabyte into the first.
    printer_app_tests::write_pwg_raster(dir + "pages.pwg",
                                        {test_support::random_picture(1275, 1650, 1), test_support::random_picture(1275, 1650, 2)},
                                        150, RasterColour::SRGB);
    const Picture photo = test_support::random_picture(240, 310, 3);
    printer_app_tests::write_jpeg(dir + "photo.jpg", photo);

    device.go_offline_after(1000000);
    const IppAnswer first = print_file(server.port(), "photo", dir + "pages.pwg", "image/pwg-raster");
    ASSERT_EQ(first.status, IPP_STATUS_OK) << first.status_text;
    const IppAnswer failed = wait_for_end(server.port(), "photo", job_id_of(first), 30);
    EXPECT_EQ(failed["job-state"], "aborted");
    EXPECT_TRUE(contains(failed["job-state-message"], "Unable to write to the printer")) << failed["job-state-message"];
    ASSERT_TRUE(device.offline());

    // The next job comes while the printer is away: PAPPL tries its device again every 5 s.
    const IppAnswer second = print_file(server.port(), "photo", dir + "photo.jpg", "image/jpeg");
    ASSERT_EQ(second.status, IPP_STATUS_OK) << second.status_text;
    std::this_thread::sleep_until(device.went_offline() + std::chrono::seconds(3));
    const IppAnswer away = printer_attributes(server.port(), "photo");
    EXPECT_EQ(away["printer-state"], "stopped");
    EXPECT_TRUE(contains(away["printer-state-reasons"], "offline")) << away["printer-state-reasons"];
    EXPECT_TRUE(server.running());

    std::this_thread::sleep_until(device.went_offline() + std::chrono::seconds(5));
    device.come_back();
    const auto back = Clock::now();
    const IppAnswer printed = wait_for_end(server.port(), "photo", job_id_of(second), 30);
    const double recovery = seconds_since(back);
    EXPECT_EQ(printed["job-state"], "completed") << printed["job-state-message"];
    const std::vector<Connection> connections = device.wait_for_ended(2, 30);
    ASSERT_EQ(connections.size(), 2u);
    const PageStreams pages = printer_app_tests::split_pages(connections.back().bytes);
    ASSERT_EQ(pages.pages.size(), 1u);
    EXPECT_TRUE(pages.rest.empty());
    EXPECT_EQ(printer_app_tests::picture_of_stream(pages.pages[0]).height(), 1650);
    const IppAnswer recovered = printer_attributes(server.port(), "photo");
    EXPECT_EQ(recovered["printer-state"], "idle");
    EXPECT_FALSE(contains(recovered["printer-state-reasons"], "offline")) << recovered["printer-state-reasons"];
    std::printf("device away after %zu bytes of the first job, for 5 s; the next job completed %.1f s after it "
                "was back (PAPPL retries a device every 5 s)\n",
                connections.front().bytes.size(), recovery);
}

// The settings a user gives a printer, and the ones PAPPL reports for them.
const std::vector<std::string> SETTINGS = {"print-quality=draft", "print-color-mode=monochrome",
                                           "media-ready=iso_a4_210x297mm"};
const std::vector<std::pair<std::string, std::string>> SETTINGS_REPORTED = {
    {"print-quality-default", "draft"}, {"print-color-mode-default", "monochrome"}, {"media-ready", "iso_a4_210x297mm"},
    {"media-default", "iso_a4_210x297mm"}};

void expect_settings(const ApplicationServer& server, const std::string& printer, const std::string& when)
{
    const IppAnswer attributes = printer_attributes(server.port(), printer);
    ASSERT_EQ(attributes.status, IPP_STATUS_OK) << printer << " " << when << ": " << attributes.status_text;
    for (const auto& [name, value] : SETTINGS_REPORTED)
        EXPECT_EQ(attributes[name], value) << printer << " " << when;
}

struct Document {
    std::string path;
    std::string format;
    int32_t lines;  // of its page as the printer gets it
    JobAttributes attributes = {};
};

std::vector<int> submit_all(const ApplicationServer& server, const std::string& printer, const std::vector<Document>& documents)
{
    std::vector<int> ids;
    for (const Document& document : documents) {
        const IppAnswer answer = print_file(server.port(), printer, document.path, document.format, document.attributes);
        EXPECT_EQ(answer.status, IPP_STATUS_OK) << document.path << ": " << answer.status_text;
        ids.push_back(job_id_of(answer));
    }
    return ids;
}

bool wait_for_state(int port, const std::string& printer, int job_id, const std::string& state, int seconds)
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        if (job_attributes(port, printer, job_id)["job-state"] == state)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The heights of the pages the printer received, in order.
std::vector<int32_t> page_heights(const std::vector<Connection>& connections)
{
    std::vector<int32_t> heights;
    for (const Connection& connection : connections) {
        const PageStreams pages = printer_app_tests::split_pages(connection.bytes);
        EXPECT_TRUE(pages.rest.empty());
        for (const std::vector<uint8_t>& page : pages.pages)
            heights.push_back(printer_app_tests::picture_of_stream(page).height());
    }
    return heights;
}

// The server's leaks at its end are looked for under the sanitizers, and two of PAPPL's are let
// pass by the suppressions: one of them shows its origin only in a whole stack.
std::vector<test_support::EnvironmentChange> whole_stacks()
{
#if defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    return {{"ASAN_OPTIONS", std::string(options != nullptr ? options : "") + ":fast_unwind_on_malloc=0"}};
#else
    return {};
#endif
}

TEST(Faults, AStopWithSigtermWhileJobsWaitAndAStartOnTheSameDirectories)
{
    ApplicationServer server("127.0.0.1", {QUIET_LOG}, 0, whole_stacks());
    RecordingPrinter office;  // a print server that is there, but slow to take the first job
    const int away_port = printer_app_tests::free_loopback_port();  // one that is switched off
    server.add_printer(office.uri(), "office");
    server.add_printer("socket://127.0.0.1:" + std::to_string(away_port), "away");
    for (const std::string printer : {"office", "away"}) {
        std::vector<std::string> modify = {"modify", "-d", printer};
        for (const std::string& setting : SETTINGS)
            modify.insert(modify.end(), {"-o", setting});
        const test_support::ChildOutcome modified = server.run(modify);
        ASSERT_EQ(modified.status, test_support::ExitStatus::exited(0)) << modified.standard_error;
        expect_settings(server, printer, "as set");
    }
    // Draft, monochrome, on A4, the size loaded: a picture's page is 876 lines at 75 dpi, or 1753
    // at 150 when the job asks for high quality: 6.5 MB, more than the connection's buffers
    // hold, so a print server that does not read holds that job. The others keep their lines.
    const std::string dir = server.scratch().path() + "/";
    printer_app_tests::write_jpeg(dir + "photo.jpg", test_support::random_picture(240, 310, 1));
    test_support::write_file(dir + "card.bmp", test_support::encode_bitmap(test_support::random_picture(160, 100, 2)));
    test_support::write_file(dir + "page.prn", printer_app_tests::voltena_stream_of(test_support::random_picture(200, 150, 3)));
    printer_app_tests::write_png(dir + "photo.png", test_support::random_picture(240, 310, 4));
    const std::vector<Document> documents = {{dir + "photo.jpg", "image/jpeg", 1753, {{"print-quality", "5"}}},
                                             {dir + "card.bmp", "image/bmp", 100},
                                             {dir + "page.prn", "application/vnd.voltena-stream", 150},
                                             {dir + "photo.png", "image/png", 876}};

    // 1. The print server holds the first job; three more wait behind it. SIGTERM.
    office.pause(true);
    const std::vector<int> office_jobs = submit_all(server, "office", documents);
    ASSERT_TRUE(wait_for_state(server.port(), "office", office_jobs[0], "processing", 10));
    std::thread resume([&office] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        office.pause(false);
    });
    const ApplicationServer::Ending drained = server.stop_with(SIGTERM, std::chrono::seconds(90));
    resume.join();
    // PAPPL finishes the jobs it has, for up to 60 s, before it ends.
    EXPECT_EQ(drained.status, test_support::ExitStatus::exited(0)) << server.output();
    EXPECT_LT(drained.took, std::chrono::seconds(30));
    std::vector<int32_t> expected_heights;
    for (const Document& document : documents)
        expected_heights.push_back(document.lines);
    EXPECT_EQ(page_heights(office.wait_for_ended(1, 10)), expected_heights) << "the jobs printed before the end, in order";

    server.start();
    for (const std::string printer : {"office", "away"})
        expect_settings(server, printer, "after a stop with its jobs done");
    for (const int id : office_jobs)
        EXPECT_EQ(job_attributes(server.port(), "office", id)["job-state"], "completed") << "office job " << id;

    // 2. The other printer is switched off: its first job waits for the device, three more
    // behind it. SIGTERM: PAPPL waits 60 s for them, then ends anyway.
    const std::vector<int> away_jobs = submit_all(server, "away", documents);
    ASSERT_TRUE(wait_for_state(server.port(), "away", away_jobs[0], "processing", 10));
    const ApplicationServer::Ending forced = server.stop_with(SIGTERM, std::chrono::seconds(90));
    EXPECT_EQ(forced.status, test_support::ExitStatus::exited(0)) << server.output();
    EXPECT_GE(forced.took, std::chrono::seconds(59));
    EXPECT_LT(forced.took, std::chrono::seconds(75));

    server.start();
    for (const std::string printer : {"office", "away"})
        expect_settings(server, printer, "after a stop with jobs waiting");
    std::vector<std::string> restored;
    for (const int id : away_jobs)
        restored.push_back(job_attributes(server.port(), "away", id)["job-state"]);
    for (size_t k = 1; k < away_jobs.size(); ++k)
        EXPECT_EQ(restored[k], "pending") << "away job " << away_jobs[k] << " after the start";

    // The waiting jobs print, oldest first, once the printer is back: the one the stop
    // interrupted too, again from its start.
    RecordingPrinter back(away_port);
    for (size_t k = 0; k < away_jobs.size(); ++k)
        EXPECT_EQ(wait_for_end(server.port(), "away", away_jobs[k], 30)["job-state"], "completed") << "away job " << away_jobs[k];
    const IppAnswer next = print_file(server.port(), "away", documents[1].path, documents[1].format);
    EXPECT_EQ(job_id_of(next), away_jobs.back() + 1) << "job ids go on from the saved state";
    EXPECT_EQ(wait_for_end(server.port(), "away", job_id_of(next), 30)["job-state"], "completed");
    const std::vector<int32_t> heights = page_heights(back.wait_for_ended(1, 10));
    const IppAnswer interrupted = job_attributes(server.port(), "away", away_jobs[0]);
    std::printf("SIGTERM with 4 jobs on a printer that is there: they printed, then the server ended after %.1f s\n",
                std::chrono::duration<double>(drained.took).count());
    std::printf("SIGTERM with 4 jobs on a printer that is off: the server ended after %.1f s; after the start the "
                "first job (waiting for its device then) is %s (%s), the others were %s, %s, %s, and all printed\n",
                std::chrono::duration<double>(forced.took).count(), interrupted["job-state"].c_str(),
                interrupted["job-state-message"].c_str(), restored[1].c_str(), restored[2].c_str(), restored[3].c_str());
    std::printf("pages the printer got after the start:");
    for (const int32_t height : heights)
        std::printf(" %d lines", height);
    std::printf("\n");
    std::vector<int32_t> expected_after = expected_heights;
    expected_after.push_back(documents[1].lines);
    EXPECT_EQ(heights, expected_after);
    EXPECT_NE(interrupted["job-state-message"].find("Restarted from its first page"), std::string::npos) << interrupted["job-state-message"];

    // With nothing left unfinished, a stop is prompt.
    const ApplicationServer::Ending last = server.stop_with(SIGTERM, std::chrono::seconds(90));
    EXPECT_EQ(last.status, test_support::ExitStatus::exited(0)) << server.output();
    EXPECT_LT(last.took, std::chrono::seconds(30));
}

uint64_t bytes_under(const std::string& directory)
{
    uint64_t total = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory, ignored)) {
        if (entry.is_regular_file(ignored))
            total += entry.file_size(ignored);
    }
    return total;
}

// The server's memory and spool use, sampled while something runs.
class Sampler {
public:
    Sampler(const ApplicationServer& server) : thread_([this, &server] {
        while (!done_) {
            most_resident_ = std::max(most_resident_.load(), server.memory().resident);
            most_spooled_ = std::max(most_spooled_.load(), bytes_under(server.spool_directory()));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    })
    {
    }
    ~Sampler() { stop(); }
    void stop()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    long most_resident() const { return most_resident_; }
    uint64_t most_spooled() const { return most_spooled_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<long> most_resident_{0};
    std::atomic<uint64_t> most_spooled_{0};
    std::thread thread_;
};

// While a raster page is read, the server holds that page (at most 1280 x 1754 dots of 3 bytes)
// and a line or two: a bound of 32 MiB over its idle figure leaves room for the rest, and none
// for a document held whole.
constexpr long STREAMED_JOB_KIB = 32 * 1024;
// A job's attributes as PAPPL writes them into the spool with its state.
constexpr uint64_t JOB_ATTRIBUTES_BYTES = 16 * 1024;

TEST(Faults, ATwoGigabytePwgRasterJobIsReadAsItComesAndItsOverlongPageRefused)
{
    ApplicationServer server("127.0.0.1", {QUIET_LOG});
    RecordingPrinter device;
    server.add_printer(device.uri());
    const ProcessMemory idle = server.memory();
    HugeRaster document(2);

    Sampler sampler(server);
    const auto start = Clock::now();
    const StreamedJob streamed = stream_job(server.port(), "photo", "image/pwg-raster",
                                            [&document](std::span<uint8_t> buffer) { return document.next(buffer); });
    const double seconds = seconds_since(start);
    sampler.stop();
    ASSERT_EQ(streamed.answer.status, IPP_STATUS_OK) << streamed.answer.status_text;
    EXPECT_GE(streamed.bytes_sent, HugeRaster::TOTAL);
    const IppAnswer ended = wait_for_end(server.port(), "photo", job_id_of(streamed.answer), 30);
    EXPECT_EQ(ended["job-state"], "aborted");
    EXPECT_TRUE(contains(ended["job-state-message"], std::to_string(document.last_page_lines()) + " lines long"))
        << ended["job-state-message"];
    EXPECT_TRUE(contains(ended["job-state-reasons"], "document-unprintable-error")) << ended["job-state-reasons"];

    // The whole pages before it printed.
    const std::vector<Connection> connections = device.wait_for_ended(1, 30);
    ASSERT_EQ(connections.size(), 1u);
    const PageStreams pages = printer_app_tests::split_pages(connections[0].bytes);
    EXPECT_EQ(pages.pages.size(), 2u);
    EXPECT_TRUE(pages.rest.empty());

    EXPECT_TRUE(server.running());
    // PAPPL may save the job's attributes beside its state, a few hundred bytes; of the document
    // nothing is spooled.
    EXPECT_LE(sampler.most_spooled(), JOB_ATTRIBUTES_BYTES) << "raster is printed as it comes, never spooled";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(server.memory().peak_resident, idle.resident + STREAMED_JOB_KIB);
#endif
    std::printf("2 GiB PWG raster job: %llu bytes sent in %.1f s (%.0f MB/s); 2 pages printed, page 3 of %u lines "
                "refused: %s; server memory %ld KiB idle, at most %ld KiB during it (VmHWM %ld); spool at most %llu "
                "bytes\n",
                static_cast<unsigned long long>(streamed.bytes_sent), seconds,
                static_cast<double>(streamed.bytes_sent) / seconds / 1e6, document.last_page_lines(),
                ended["job-state-message"].c_str(), idle.resident, sampler.most_resident(), server.memory().peak_resident,
                static_cast<unsigned long long>(sampler.most_spooled()));
}

// A client that connects and says nothing: a plain TCP connection to the server, held open,
// from 127.0.0.HOST (all of 127.0.0.0/8 is the loopback's).
class IdleConnection {
public:
    IdleConnection(int port, int host) : descriptor_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl((INADDR_LOOPBACK & ~0xffu) | static_cast<uint32_t>(host));
        bind(descriptor_, reinterpret_cast<sockaddr*>(&source), sizeof source);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~IdleConnection() { close(descriptor_); }
    IdleConnection(const IdleConnection&) = delete;
    IdleConnection& operator=(const IdleConnection&) = delete;

    bool connected() const { return connected_; }
    // Whether the server has closed it.
    bool closed_by_server() const
    {
        pollfd readable{descriptor_, POLLIN, 0};
        char byte = 0;
        return poll(&readable, 1, 0) == 1 && recv(descriptor_, &byte, 1, MSG_DONTWAIT) == 0;
    }

private:
    int descriptor_;
    bool connected_ = false;
};

// PAPPL serves each connection on a thread of its own, up to its limit of clients, and closes a
// connection that has sent nothing for 30 s. The server takes 32 at once from one address: the
// idle ones come from addresses of their own, 20 from each, so that every one is held.
constexpr int IDLE_CONNECTIONS = 200;
constexpr int IDLE_CONNECTIONS_PER_ADDRESS = 20;
constexpr auto ANSWER_BOUND = std::chrono::seconds(5);
constexpr int PAPPL_IDLE_SECONDS = 30;

TEST(Faults, TwoHundredIdleConnectionsLeaveTheServerServingOthers)
{
    ApplicationServer server("127.0.0.1", {QUIET_LOG});
    RecordingPrinter device;
    server.add_printer(device.uri());
    const std::string path = server.scratch() / "page.pwg";
    printer_app_tests::write_pwg_raster(path, {test_support::random_picture(1275, 200, 1)}, 150, RasterColour::SRGB);
    const ProcessMemory idle = server.memory();

    std::vector<std::unique_ptr<IdleConnection>> connections;
    for (int k = 0; k < IDLE_CONNECTIONS; ++k) {
        connections.push_back(std::make_unique<IdleConnection>(server.port(), 2 + k / IDLE_CONNECTIONS_PER_ADDRESS));
        ASSERT_TRUE(connections.back()->connected()) << "connection " << k + 1;
    }
    const auto opened = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const ProcessMemory held = server.memory();

    const auto asked = Clock::now();
    const IppAnswer attributes = printer_attributes(server.port(), "photo");
    const auto answer_time = Clock::now() - asked;
    EXPECT_EQ(attributes.status, IPP_STATUS_OK) << attributes.status_text;
    EXPECT_EQ(attributes["printer-state"], "idle");
    EXPECT_LT(answer_time, ANSWER_BOUND);
    const auto sent = Clock::now();
    const IppAnswer job = print_file(server.port(), "photo", path, "image/pwg-raster");
    ASSERT_EQ(job.status, IPP_STATUS_OK) << job.status_text;
    EXPECT_EQ(wait_for_end(server.port(), "photo", job_id_of(job), 30)["job-state"], "completed");
    const auto job_time = Clock::now() - sent;
    EXPECT_LT(job_time, ANSWER_BOUND);
    const std::vector<Connection> printed = device.wait_for_ended(1, 10);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printer_app_tests::split_pages(printed[0].bytes).pages.size(), 1u);

    // Then PAPPL closes them, every one, and the threads that served them end.
    const auto deadline = opened + std::chrono::seconds(PAPPL_IDLE_SECONDS + 15);
    size_t closed = 0;
    while (Clock::now() < deadline) {
        closed = static_cast<size_t>(std::count_if(connections.begin(), connections.end(),
                                                   [](const auto& connection) { return connection->closed_by_server(); }));
        if (closed == connections.size())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double closed_after = seconds_since(opened);
    EXPECT_EQ(closed, connections.size());
    EXPECT_GE(closed_after, PAPPL_IDLE_SECONDS - 2.0);
    ProcessMemory after;
    EXPECT_TRUE(test_support::wait_until([&] {
        after = server.memory();
        return after.threads < idle.threads + 5;
    }, std::chrono::seconds(10))) << after.threads << " threads, " << idle.threads << " before the connections";

    // PAPPL's own limit: half the open files the process may have (after raising its soft
    // limit to the hard one, up to 65536), at most 32768; beyond it, new connections wait in
    // the listen queue until one closes.
    const long limit = std::min(server.open_file_limit() / 2, 32768L);
    std::printf("%d idle connections: server threads %ld idle, %ld while held, %ld after; memory %ld KiB idle, %ld "
                "while held; Get-Printer-Attributes answered in %.0f ms, a PWG job completed in %.0f ms; PAPPL "
                "closed all %zu after %.1f s; its limit of clients here %ld (open files %ld)\n",
                IDLE_CONNECTIONS, idle.threads, held.threads, after.threads, idle.resident, held.resident,
                std::chrono::duration<double, std::milli>(answer_time).count(),
                std::chrono::duration<double, std::milli>(job_time).count(), closed, closed_after, limit,
                server.open_file_limit());
    EXPECT_GE(limit, IDLE_CONNECTIONS + 1) << "this machine's limit on open files leaves PAPPL fewer clients than the test opens";
}

}  // namespace
