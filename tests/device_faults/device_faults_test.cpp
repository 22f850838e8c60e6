// The printer device failing under a running job, end to end: every failure is said on standard
// error with the printer's path and the system's reason and ends with status 2, never with a
// signal; a device that is merely slow still gets every byte, in order.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/bitmap_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/expected_job.h"
#include "tests/support/printer_stream.h"
#include "tests/support/scratch_directory.h"

namespace {

using test_support::ChildOutcome;
using test_support::ExpectedStream;
using test_support::Picture;

constexpr int PRINTER_FAILED = 2;

std::string open_error(const std::string& path, int error)
{
    return "Printer Open Error [" + path + "] " + strerror(error) + "\r\n";
}

std::string write_error(const std::string& path, int error)
{
    return "Printer Write Error [" + path + "] " + strerror(error) + "\r\n";
}

class PrinterDevice : public testing::Test {
protected:
    // A stream far larger than a pipe holds, so a reader that goes away is noticed mid-job;
    // the virtual printer hands bytes over in 64 KiB blocks.
    void use_picture(int32_t width, int32_t height)
    {
        picture_ = test_support::random_picture(width, height, 7);
        test_support::write_file(bitmap_path_, test_support::encode_bitmap(picture_));
    }

    std::vector<uint8_t> expected_stream() const
    {
        const int16_t scale = test_support::expected_scale(picture_.width);
        return ExpectedStream().setup().picture_rows(picture_, scale).closing().bytes();
    }

    ChildOutcome print_to(const std::string& printer_path, bool without_permission_override = false,
                          uint64_t file_size_limit = 0) const
    {
        return test_support::run_child({.executable = VOLTENA_PROGRAM,
                                        .arguments = {"voltena", bitmap_path_},
                                        .environment = {{"VOLTENA_PRINTER", printer_path}},
                                        .without_permission_override = without_permission_override,
                                        .file_size_limit = file_size_limit});
    }

    const test_support::ScratchDirectory directory_;
    const std::string bitmap_path_ = directory_ / "picture.bmp";
    Picture picture_;
};

TEST_F(PrinterDevice, FullDeviceEndsTheJobWithItsReason)
{
    // Small enough to be handed over only at the end of the job, and large enough to fill the
    // printer's block several times while printing.
    for (const int32_t height : {2, 200}) {
        SCOPED_TRACE(height);
        use_picture(640, height);
        const ChildOutcome outcome = print_to("/dev/full");
        ASSERT_TRUE(outcome.status.exited()) << outcome.status;
        EXPECT_EQ(outcome.status.value, PRINTER_FAILED);
        EXPECT_EQ(outcome.standard_error, write_error("/dev/full", ENOSPC));
    }
}

TEST_F(PrinterDevice, PathInMissingDirectoryEndsTheJobWithItsReason)
{
    use_picture(3, 2);
    const std::string printer_path = directory_ / "no-such-directory/printer.prn";
    const ChildOutcome outcome = print_to(printer_path);
    ASSERT_TRUE(outcome.status.exited()) << outcome.status;
    EXPECT_EQ(outcome.status.value, PRINTER_FAILED);
    EXPECT_EQ(outcome.standard_error, open_error(printer_path, ENOENT));
}

TEST_F(PrinterDevice, DirectoryEndsTheJobWithItsReason)
{
    use_picture(3, 2);
    const ChildOutcome outcome = print_to(directory_.path());
    ASSERT_TRUE(outcome.status.exited()) << outcome.status;
    EXPECT_EQ(outcome.status.value, PRINTER_FAILED);
    EXPECT_EQ(outcome.standard_error, open_error(directory_.path(), EISDIR));
}

// A printer file that reaches the file size limit (ulimit -f) is a write error like any other,
// not a death by SIGXFSZ.
TEST_F(PrinterDevice, FileSizeLimitEndsTheJobWithItsReason)
{
    use_picture(640, 200);
    const std::string printer_path = directory_ / "limited.prn";
    constexpr uint64_t LIMIT = 100 * 1024;
    const ChildOutcome outcome = print_to(printer_path, false, LIMIT);
    ASSERT_TRUE(outcome.status.exited()) << outcome.status;
    EXPECT_EQ(outcome.status.value, PRINTER_FAILED);
    EXPECT_EQ(outcome.standard_error, write_error(printer_path, EFBIG));
    const std::vector<uint8_t> written = test_support::read_file(printer_path);
    const std::vector<uint8_t> expected = expected_stream();
    ASSERT_EQ(written.size(), LIMIT);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin())) << "the bytes written are not the stream's start";
}

TEST_F(PrinterDevice, ReadOnlyFileIsLeftAsItWas)
{
    use_picture(3, 2);
    const std::string printer_path = directory_ / "read-only.prn";
    test_support::write_file(printer_path, {'o', 'l', 'd'});
    ASSERT_EQ(chmod(printer_path.c_str(), 0444), 0);

    // Root writes to any file; the child runs without that privilege.
    const ChildOutcome outcome = print_to(printer_path, /*without_permission_override=*/true);
    ASSERT_TRUE(outcome.status.exited()) << outcome.status;
    EXPECT_EQ(outcome.status.value, PRINTER_FAILED);
    EXPECT_EQ(outcome.standard_error, open_error(printer_path, EACCES));
    EXPECT_EQ(test_support::read_file(printer_path), (std::vector<unsigned char>{'o', 'l', 'd'}));
}

TEST_F(PrinterDevice, BitmapItselfAsThePrinterIsRefusedAndLeftWhole)
{
    use_picture(3, 2);
    const std::vector<uint8_t> bitmap = test_support::read_file(bitmap_path_);
    const ChildOutcome outcome = print_to(bitmap_path_);
    ASSERT_TRUE(outcome.status.exited()) << outcome.status;
    EXPECT_EQ(outcome.status.value, PRINTER_FAILED);
    EXPECT_EQ(outcome.standard_error, "Printer Open Error [" + bitmap_path_ + "] it is the bitmap being printed\r\n");
    EXPECT_EQ(test_support::read_file(bitmap_path_), bitmap);
}

TEST_F(PrinterDevice, RefusedBitmapNeverOpensThePrinter)
{
    test_support::write_file(bitmap_path_, {'B', 'M', 0});
    const ChildOutcome outcome = print_to(directory_ / "no-such-directory/printer.prn");
    ASSERT_TRUE(outcome.status.exited()) << outcome.status;
    EXPECT_EQ(outcome.status.value, 1);
    EXPECT_EQ(outcome.standard_error, "File Read Error\r\n");
}

// The reading end of a FIFO, served by a thread while the job writes into it. It is opened before
// the job starts, so the job's open never waits.
class FifoReader {
public:
    struct Pace {
        size_t stop_after;     // closes once it holds this many bytes; SIZE_MAX reads to the end
        size_t read_size;      // bytes asked for per read
        long pause_ns;         // pause after each read, to keep the pipe full and the writer waiting
    };

    FifoReader(const std::string& path, Pace pace) : pace_(pace)
    {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
        descriptor_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(descriptor_, 0) << strerror(errno);
        thread_ = std::thread([this] { read_until_done(); });
    }

    // Called once the job has ended; returns every byte read.
    std::vector<uint8_t> finish()
    {
        job_ended_ = true;
        thread_.join();
        return std::move(received_);
    }

private:
    void read_until_done()
    {
        // Linux reports a hang-up on a FIFO only after a writer has come and gone, so before the
        // job opens it the poll just waits.
        std::vector<uint8_t> block(pace_.read_size);
        while (descriptor_ >= 0 && received_.size() < pace_.stop_after) {
            const bool ended = job_ended_;
            pollfd input{descriptor_, POLLIN, 0};
            const int ready = poll(&input, 1, 100);
            if (ready == 0) {
                if (ended)
                    break;  // a job that never opened the FIFO
                continue;
            }
            if (ready < 0 && errno == EINTR)
                continue;
            const size_t wanted = std::min(pace_.read_size, pace_.stop_after - received_.size());
            const ssize_t arrived = read(descriptor_, block.data(), wanted);
            if (arrived < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (arrived <= 0)
                break;  // the job closed its end
            received_.insert(received_.end(), block.begin(), block.begin() + arrived);
            if (pace_.pause_ns > 0) {
                const timespec pause{0, pace_.pause_ns};
                nanosleep(&pause, nullptr);
            }
        }
        if (descriptor_ >= 0)
            close(descriptor_);
        descriptor_ = -1;
    }

    Pace pace_;
    int descriptor_ = -1;
    std::atomic<bool> job_ended_{false};
    std::vector<uint8_t> received_;
    std::thread thread_;
};

TEST_F(PrinterDevice, FifoWhoseReaderGoesAwayEndsTheJobWithoutASignal)
{
    use_picture(1280, 300);  // over 1 MiB of stream
    const std::string fifo_path = directory_ / "printer.fifo";
    FifoReader reader(fifo_path, {.stop_after = 4096, .read_size = 1024, .pause_ns = 0});
    const ChildOutcome outcome = print_to(fifo_path);
    const std::vector<uint8_t> received = reader.finish();

    ASSERT_TRUE(outcome.status.exited()) << outcome.status;
    EXPECT_EQ(outcome.status.value, PRINTER_FAILED);
    EXPECT_EQ(outcome.standard_error, write_error(fifo_path, EPIPE));
    const std::vector<uint8_t> expected = expected_stream();
    ASSERT_EQ(received.size(), 4096u);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), expected.begin())) << "the bytes read are not the stream's start";
}

TEST_F(PrinterDevice, SlowFifoGetsEveryByteInOrder)
{
    use_picture(640, 100);  // about three times what the pipe holds
    const std::string fifo_path = directory_ / "printer.fifo";
    FifoReader reader(fifo_path, {.stop_after = SIZE_MAX, .read_size = 512, .pause_ns = 100'000});
    const ChildOutcome outcome = print_to(fifo_path);
    const std::vector<uint8_t> received = reader.finish();

    ASSERT_TRUE(outcome.status.exited()) << outcome.status;
    EXPECT_EQ(outcome.status.value, 0);
    EXPECT_EQ(outcome.standard_error, "");
    EXPECT_TRUE(ExpectedStream().raw(expected_stream(), "job").matches(received));
}

// The writing end of a FIFO that serves as the bitmap file, fed by a thread. The job opens the
// FIFO as its bitmap; the writer opens its end once the job has opened it for reading.
class BitmapFifoWriter {
public:
    BitmapFifoWriter(const std::string& path, std::vector<uint8_t> bitmap) : path_(path), bitmap_(std::move(bitmap))
    {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
        thread_ = std::thread([this] { write_until_done(); });
    }

    // Called once the job has ended; the number of bytes the job could take.
    size_t finish()
    {
        job_ended_ = true;
        thread_.join();
        return written_;
    }

private:
    void write_until_done()
    {
        int descriptor = -1;
        while (descriptor < 0 && !job_ended_) {
            // Without a reader, a non-blocking open fails with ENXIO; poll for the job's open.
            descriptor = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (descriptor < 0) {
                const timespec pause{0, 1'000'000};
                nanosleep(&pause, nullptr);
            }
        }
        while (descriptor >= 0 && written_ < bitmap_.size()) {
            pollfd output{descriptor, POLLOUT, 0};
            const int ready = poll(&output, 1, 100);
            if (ready == 0 && job_ended_)
                break;
            if (ready <= 0)
                continue;
            const ssize_t taken = write(descriptor, bitmap_.data() + written_, bitmap_.size() - written_);
            if (taken < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (taken < 0)
                break;  // the job closed its end
            written_ += static_cast<size_t>(taken);
        }
        if (descriptor >= 0)
            close(descriptor);
    }

    std::string path_;
    std::vector<uint8_t> bitmap_;
    std::atomic<bool> job_ended_{false};
    size_t written_ = 0;
    std::thread thread_;
};

// A bitmap from a pipe: the row padding that crosses the end of the read buffer cannot be sought
// past, so it is read past.
TEST(BitmapFromPipe, IsPrintedWhole)
{
    const test_support::ScratchDirectory directory;
    const Picture picture = test_support::random_picture(3, 2000, 5);  // rows padded by 3 bytes
    const std::string fifo_path = directory / "picture.fifo";
    const std::string printer_path = directory / "printer.prn";
    BitmapFifoWriter writer(fifo_path, test_support::encode_bitmap(picture));
    const ChildOutcome outcome = test_support::run_child({.executable = VOLTENA_PROGRAM,
                                                          .arguments = {"voltena", fifo_path},
                                                          .environment = {{"VOLTENA_PRINTER", printer_path}}});
    writer.finish();

    ASSERT_TRUE(outcome.status.exited()) << outcome.status;
    EXPECT_EQ(outcome.status.value, 0);
    EXPECT_EQ(outcome.standard_error, "");
    EXPECT_TRUE(
        ExpectedStream().setup().picture_rows(picture, 8).closing().matches(test_support::read_file(printer_path)));
}

}  // namespace
