#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "printer/host/stream_parser.h"
#include "tests/printer_app/documents.h"
#include "tests/support/application_server.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/wait_until.h"

// The application's own device scheme, lpdev:, for the kernel's printer devices, tried on a FIFO,
// which a server started with FIFO_DEVICES takes for a program that reads the stream as the
// printer would: the page arrives whole, a write error reaches the job, and the device is taken
// by one job at a time. What is not a printer device: device_refusal_test.cpp.

namespace {

using namespace printer_app_tests;

// The printer end of a FIFO, read by a thread until the writer closes or close_after bytes came.
class FifoPrinter {
public:
    FifoPrinter(const std::string& path, size_t close_after = SIZE_MAX) : path_(path), close_after_(close_after)
    {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
        descriptor_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(descriptor_, 0) << strerror(errno);
        thread_ = std::thread([this] { read_until_done(); });
    }
    ~FifoPrinter()
    {
        stopping_ = true;
        thread_.join();
    }

    std::string uri() const { return "lpdev://" + path_; }
    // The bytes read, once the writer has closed (or close_after was reached), within 60 s.
    std::vector<uint8_t> wait_for_stream()
    {
        EXPECT_TRUE(test_support::wait_until([this] { return done_.load(); }, std::chrono::seconds(60)))
            << "the printer device was never closed";
        return received_;
    }
    // What has arrived so far.
    size_t bytes_read() const { return bytes_read_; }

private:
    void read_until_done()
    {
        bool writer_came = false;
        uint8_t block[65536];
        while (!stopping_ && received_.size() < close_after_) {
            pollfd input{descriptor_, POLLIN, 0};
            if (poll(&input, 1, 50) <= 0)
                continue;
            const size_t wanted = std::min(sizeof block, close_after_ - received_.size());
            const ssize_t arrived = read(descriptor_, block, wanted);
            if (arrived > 0) {
                writer_came = true;
                received_.insert(received_.end(), block, block + arrived);
                bytes_read_ += static_cast<size_t>(arrived);
            } else if (arrived == 0 && writer_came) {
                break;  // the application closed the device
            } else if (arrived == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no writer yet
            }
        }
        close(descriptor_);
        done_ = true;
    }

    std::string path_;
    size_t close_after_;
    int descriptor_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> done_{false};
    std::atomic<size_t> bytes_read_{0};
    std::vector<uint8_t> received_;
    std::thread thread_;
};

TEST(KernelDevice, APagePrintsWholeThroughTheDevice)
{
    ApplicationServer server("127.0.0.1", {FIFO_DEVICES});
    FifoPrinter printer(server.scratch() / "lp0");
    server.add_printer(printer.uri());
    const std::string path = server.scratch() / "photo.png";
    write_png(path, test_support::random_picture(400, 300, 5));
    const int job = server.submit(path);
    EXPECT_EQ(server.wait_for_job_end(job)["job-state"], "completed");
    const std::vector<uint8_t> stream = printer.wait_for_stream();
    const printer_stream::ParsedStream parsed = printer_stream::parse_stream(stream);
    EXPECT_EQ(parsed.end, printer_stream::StreamEnd::COMPLETE) << parsed.problem.place << ": " << parsed.problem.expected;
    EXPECT_GT(parsed.rows.size(), 0u);
}

TEST(KernelDevice, AWriteErrorReachesTheJob)
{
    ApplicationServer server("127.0.0.1", {FIFO_DEVICES});
    FifoPrinter printer(server.scratch() / "lp0", 100000);  // goes away after 100 kB
    server.add_printer(printer.uri());
    const std::string path = server.scratch() / "page.pwg";
    write_pwg_raster(path, {test_support::random_picture(1275, 1650, 6)}, 150, RasterColour::SRGB);
    const int job = server.submit(path);
    const IppAnswer ended = server.wait_for_job_end(job);
    EXPECT_EQ(ended["job-state"], "aborted");
    EXPECT_NE(ended["job-state-message"].find("Unable to write"), std::string::npos) << ended["job-state-message"];
    EXPECT_TRUE(server.running());
}

// A job holds the device alone, as voltena's own host program does: while another holder has it
// (a voltena command, say), nothing of this job reaches it and the queue waits, answering
// requests meanwhile; once the device is free the job prints whole.
TEST(KernelDevice, TheDeviceIsTakenByOneJobAtATime)
{
    ApplicationServer server("127.0.0.1", {FIFO_DEVICES});
    const std::string device = server.scratch() / "lp0";
    FifoPrinter printer(device);
    const int held = open(device.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0) << strerror(errno);
    ASSERT_EQ(flock(held, LOCK_EX), 0) << strerror(errno);
    server.add_printer(printer.uri());
    const std::string path = server.scratch() / "photo.png";
    write_png(path, test_support::random_picture(200, 100, 7));
    const int job = server.submit(path);
    // The job found the device busy: the printer stops until an open succeeds.
    EXPECT_TRUE(server.wait_for_printer_attribute("printer-state", "stopped"));
    EXPECT_EQ(printer.bytes_read(), 0u) << "the job wrote to a device another holds";
    const std::string state = server.job_attributes(job)["job-state"];
    EXPECT_TRUE(state == "pending" || state == "processing") << state;
    close(held);
    EXPECT_EQ(server.wait_for_job_end(job)["job-state"], "completed");
    EXPECT_EQ(printer_stream::parse_stream(printer.wait_for_stream()).end, printer_stream::StreamEnd::COMPLETE);
}

}  // namespace
