#include <cups/cups.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "printer/host/stream_parser.h"
#include "tests/printer_app/documents.h"
#include "tests/support/application_server.h"
#include "tests/support/child_process.h"
#include "tests/support/printer_stream.h"

// A printer that stops taking data: its job ends, a cancel ends it, the queue goes on, and the
// printer's connection is given up at every job's end.

namespace {

using namespace printer_app_tests;
using Clock = std::chrono::steady_clock;
using test_support::ExitStatus;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A page far larger than the connection's buffers, so a printer that reads nothing holds the
// job back within its first rows.
std::string write_large_picture(const ApplicationServer& server, const std::string& name, uint32_t seed)
{
    const std::string path = server.scratch() / name;
    write_jpeg(path, test_support::random_picture(1275, 1650, seed));
    return path;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(DeviceTimeout, APrinterThatTakesNoDataAbortsTheJobWithTheReasonAndTheNextJobPrints)
{
    ApplicationServer server("127.0.0.1", {"device-timeout=3"});
    SocketPrinter printer;
    server.add_printer(printer.uri());
    const std::string path = write_large_picture(server, "photo.jpg", 11);
    printer.pause(true);
    const int stuck = server.submit(path);
    ASSERT_TRUE(server.wait_for_job_state(stuck, "processing"));
    const Clock::time_point started = Clock::now();

    const IppAnswer ended = server.wait_for_job_end(stuck, 30);
    const double took = seconds_since(started);
    EXPECT_EQ(ended["job-state"], "aborted");
    EXPECT_TRUE(contains(ended["job-state-message"], "The printer took no data for 3 seconds"))
        << ended["job-state-message"];
    EXPECT_TRUE(contains(ended["job-state-reasons"], "aborted-by-system")) << ended["job-state-reasons"];
    EXPECT_TRUE(contains(server.printer_attributes()["printer-state-reasons"], "offline"));
    // The time runs from the last byte taken, and the job ends soon after it has run out.
    EXPECT_GE(took, 2.5);
    EXPECT_LT(took, 15.0);

    // The next job prints once the printer reads again, and says it is back.
    printer.pause(false);
    const int next = server.submit(path);
    const IppAnswer printed = server.wait_for_job_end(next, 60);
    EXPECT_EQ(printed["job-state"], "completed") << printed["job-state-message"];
    const auto jobs = printer.wait_for_jobs(2);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_NE(printer_stream::parse_stream(jobs[0]).end, printer_stream::StreamEnd::COMPLETE);
    EXPECT_EQ(printer_stream::parse_stream(jobs[1]).end, printer_stream::StreamEnd::COMPLETE);
    EXPECT_FALSE(contains(server.printer_attributes()["printer-state-reasons"], "offline"));
    EXPECT_TRUE(server.running());
}

TEST(DeviceTimeout, ACancelEndsAJobOnAPrinterThatNeverReadsWithinFiveSecondsAndTheNextJobPrints)
{
    // The default device timeout, a minute: only the cancel can end the job in time.
    ApplicationServer server;
    SocketPrinter printer;
    server.add_printer(printer.uri());
    const std::string path = write_large_picture(server, "photo.jpg", 12);
    printer.pause(true);
    const int stuck = server.submit(path);
    const int next = server.submit(path);
    ASSERT_TRUE(server.wait_for_job_state(stuck, "processing"));
    // Long enough for the connection's buffers to fill and the writes to block.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const Clock::time_point cancelled_at = Clock::now();
    const test_support::ChildOutcome cancelled = server.run({"cancel", "-d", "photo", "-j", std::to_string(stuck)});
    EXPECT_EQ(cancelled.status, ExitStatus::exited(0)) << cancelled.standard_error;
    const IppAnswer ended = server.wait_for_job_end(stuck, 30);
    const double took = seconds_since(cancelled_at);
    EXPECT_EQ(ended["job-state"], "canceled");
    EXPECT_LT(took, 5.0) << "the cancel took " << took << " s";
    // A cancel is no failure of the printer's.
    EXPECT_FALSE(contains(server.printer_attributes()["printer-state-reasons"], "offline"));

    printer.pause(false);
    const IppAnswer printed = server.wait_for_job_end(next, 60);
    EXPECT_EQ(printed["job-state"], "completed") << printed["job-state-message"];
    const auto jobs = printer.wait_for_jobs(2);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(printer_stream::parse_stream(jobs[1]).end, printer_stream::StreamEnd::COMPLETE);
}

// A printer that never answers the connection: a listener whose one-place backlog is full and
// that accepts nothing, so each further connection's opening is dropped and retried.
TEST(DeviceTimeout, ACancelEndsAJobWhoseConnectionThePrinterNeverAnswersWithinFiveSeconds)
{
    ApplicationServer server;
    const UnansweringPrinter printer;
    server.add_printer("socket://127.0.0.1:" + std::to_string(printer.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int job = server.submit(write_large_picture(server, "photo.jpg", 16));
    // The job starts at once and is connecting: PAPPL holds the printer's lock meanwhile, so
    // the cancel waits for the connection's time limit, and PAPPL then sleeps before it tries
    // again; the job must end before PAPPL would wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const Clock::time_point cancelled_at = Clock::now();
    EXPECT_EQ(server.run({"cancel", "-d", "photo", "-j", std::to_string(job)}).status, ExitStatus::exited(0));
    EXPECT_EQ(server.wait_for_job_end(job, 60)["job-state"], "canceled");
    EXPECT_LT(seconds_since(cancelled_at), 5.0);
    EXPECT_TRUE(server.running());
}

// A job that waits on the printer and never prints, held; or one made by Create-Job whose
// Send-Document was refused, which ends there. Its id.
int held_job(const ApplicationServer& server, const std::string& path)
{
    const IppAnswer held = server.print_job(path, "image/jpeg", {{"job-hold-until", "indefinite"}});
    EXPECT_LT(held.status, 0x0100) << held.status_text;
    EXPECT_EQ(held["job-state"], "pending-held");
    return std::stoi(held["job-id"]);
}

int job_whose_document_was_refused(const ApplicationServer& server, const std::string&)
{
    const std::string note = server.scratch() / "note.txt";
    test_support::write_file(note, test_support::bytes_of("not a picture\n"));
    http_t* http = httpConnect2("127.0.0.1", server.port(), nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000,
                                nullptr);
    EXPECT_NE(http, nullptr);
    const std::string uri = server.printer_uri();
    ipp_t* create = ippNewRequest(IPP_OP_CREATE_JOB);
    ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
    const IppAnswer created = answer_of(cupsDoRequest(http, create, "/ipp/print/photo"));
    EXPECT_LT(created.status, 0x0100) << created.status_text;
    const int job = std::stoi(created["job-id"]);
    ipp_t* send = ippNewRequest(IPP_OP_SEND_DOCUMENT);
    ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddInteger(send, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
    ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
    ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "text/plain");
    ippAddBoolean(send, IPP_TAG_OPERATION, "last-document", 1);
    const IppAnswer refused = answer_of(cupsDoFileRequest(http, send, "/ipp/print/photo", note.c_str()));
    EXPECT_EQ(refused.status, IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED) << refused.status_text;
    httpClose(http);
    return job;
}

struct WaitingJob {
    const char* name;
    int (*make)(const ApplicationServer& server, const std::string& path);
    bool waits;  // false: the job ended when its document was refused
};

void check_connection_closes_after_each_job(const WaitingJob& waiting)
{
    SCOPED_TRACE(waiting.name);
    ApplicationServer server;
    SocketPrinter printer;
    server.add_printer(printer.uri());
    const std::string path = server.scratch() / "small.jpg";
    write_jpeg(path, test_support::random_picture(300, 200, 13));
    const int never_printed = waiting.make(server, path);

    // Each job's connection ends (the printer sees its end) while the other job waits.
    for (size_t printed = 1; printed <= 2; ++printed) {
        const int job = server.submit(path);
        EXPECT_EQ(server.wait_for_job_end(job)["job-state"], "completed");
        const auto jobs = printer.wait_for_jobs(printed, 10);
        ASSERT_EQ(jobs.size(), printed) << "the connection of job " << job << " is still open";
        EXPECT_EQ(printer_stream::parse_stream(jobs.back()).end, printer_stream::StreamEnd::COMPLETE);
    }
    const std::string state = server.job_attributes(never_printed)["job-state"];
    if (!waiting.waits) {
        EXPECT_EQ(state, "aborted");
        return;
    }
    EXPECT_TRUE(state == "pending" || state == "pending-held") << state;
    // PAPPL's stop waits a minute for an active job.
    EXPECT_EQ(server.run({"cancel", "-d", "photo", "-j", std::to_string(never_printed)}).status,
              ExitStatus::exited(0));
}

TEST(DeviceTimeout, ThePrintersConnectionClosesAtEachJobsEndWhileAnotherJobWaits)
{
    constexpr WaitingJob WAITING[] = {{"held", held_job, true},
                                       {"its document refused", job_whose_document_was_refused, false}};
    for (const WaitingJob& waiting : WAITING)
        check_connection_closes_after_each_job(waiting);
}

// A printer device that is there and takes no byte until it is told to, as a USB printer off
// line: a FIFO held open by a reader that does not read.
class StuckDevice {
public:
    explicit StuckDevice(const std::string& path) : path_(path)
    {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader_, 0);
    }
    ~StuckDevice()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        close(reader_);
    }
    std::string uri() const { return "lpdev://" + path_; }
    // The printer is back: it takes (and drops) every byte from now on.
    void start_reading()
    {
        thread_ = std::thread([this] {
            uint8_t block[65536];
            while (!stopping_) {
                if (read(reader_, block, sizeof block) <= 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }

private:
    std::string path_;
    int reader_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

TEST(DeviceTimeout, APrinterDeviceThatTakesNoDataAbortsTheJobWithTheReason)
{
    ApplicationServer server("127.0.0.1", {"device-timeout=3", FIFO_DEVICES});
    StuckDevice device(server.scratch() / "lp0");
    server.add_printer(device.uri());
    const int job = server.submit(write_large_picture(server, "photo.jpg", 14));
    const IppAnswer ended = server.wait_for_job_end(job, 30);
    EXPECT_EQ(ended["job-state"], "aborted");
    EXPECT_TRUE(contains(ended["job-state-message"], "The printer took no data for 3 seconds"))
        << ended["job-state-message"];
    EXPECT_TRUE(server.running());
}

TEST(DeviceTimeout, ACancelEndsAJobOnAPrinterDeviceThatTakesNoDataAndTheDevicePrintsTheNextJob)
{
    ApplicationServer server("127.0.0.1", {FIFO_DEVICES});
    StuckDevice device(server.scratch() / "lp0");
    server.add_printer(device.uri());
    const std::string path = write_large_picture(server, "photo.jpg", 15);
    // With a job held, PAPPL keeps the device open from one job to the next.
    const int held = held_job(server, path);

    const int cancelled = server.submit(path);
    ASSERT_TRUE(server.wait_for_job_state(cancelled, "processing"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Clock::time_point cancelled_at = Clock::now();
    EXPECT_EQ(server.run({"cancel", "-d", "photo", "-j", std::to_string(cancelled)}).status, ExitStatus::exited(0));
    EXPECT_EQ(server.wait_for_job_end(cancelled, 30)["job-state"], "canceled");
    EXPECT_LT(seconds_since(cancelled_at), 5.0);

    // Once the printer takes data again the next job prints through the same device.
    device.start_reading();
    const IppAnswer printed = server.wait_for_job_end(server.submit(path), 60);
    EXPECT_EQ(printed["job-state"], "completed") << printed["job-state-message"];
    EXPECT_EQ(server.run({"cancel", "-d", "photo", "-j", std::to_string(held)}).status, ExitStatus::exited(0));
}

TEST(DeviceTimeout, ABadDeviceTimeoutKeepsTheServerFromStarting)
{
    for (const char* value : {"0", "-5", "3s", "", "86401", "99999999999999999999"}) {
        EXPECT_THROW(ApplicationServer("127.0.0.1", {std::string("device-timeout=") + value}), std::runtime_error)
            << "device-timeout=" << value;
    }
}

}  // namespace
