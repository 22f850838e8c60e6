// Two jobs on one printer path: the printer end is one device, so the job that comes second waits
// for the first to give it up, says once that it waits, and then prints its own stream whole. A
// file is emptied only once the job has it; on a FIFO the two streams follow each other unmixed.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/bitmap_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/expected_job.h"
#include "tests/support/printer_stream.h"
#include "tests/support/scratch_directory.h"

namespace {

using test_support::ChildOutcome;
using test_support::Picture;

std::string waiting_message(const std::string& path)
{
    return "Printer In Use [" + path + "] waiting for the job that has it\r\n";
}

// Who holds or waits for an flock on a file, from the kernel's own list of locks.
struct LockState {
    pid_t holder = 0;
    int waiters = 0;
};

LockState lock_state(const std::string& path)
{
    struct stat file;
    if (stat(path.c_str(), &file) != 0)
        return {};
    char identity[64];
    snprintf(identity, sizeof identity, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
             static_cast<unsigned long long>(file.st_ino));
    LockState state;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find(std::string(" ") + identity + " ") == std::string::npos || line.find("FLOCK") == std::string::npos)
            continue;
        if (line.find("->") != std::string::npos) {
            ++state.waiters;
        } else {
            std::istringstream fields(line);
            std::string number, kind, advisory, access;
            fields >> number >> kind >> advisory >> access >> state.holder;
        }
    }
    return state;
}

// Polls until the lock state satisfies done, for at most 20 s.
template <typename Done>
bool wait_for_lock(const std::string& path, Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done(lock_state(path)))
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

class PrinterLock : public testing::Test {
protected:
    struct Job {
        std::string bitmap_path;
        test_support::ExpectedStream stream;
        ChildOutcome outcome;
        std::thread thread;
        std::atomic<bool> ended{false};
    };

    void prepare(Job& job, const std::string& name, int32_t width, int32_t height, uint32_t seed)
    {
        const Picture picture = test_support::random_picture(width, height, seed);
        job.bitmap_path = directory_ / (name + ".bmp");
        test_support::write_file(job.bitmap_path, test_support::encode_bitmap(picture));
        const int16_t scale = test_support::expected_scale(width);
        job.stream.setup().picture_rows(picture, scale).closing();
    }

    void start(Job& job, const std::string& printer_path)
    {
        job.ended = false;
        job.thread = std::thread([&job, printer_path] {
            job.outcome = test_support::run_child({.executable = VOLTENA_PROGRAM,
                                                   .arguments = {"voltena", job.bitmap_path},
                                                   .environment = {{"VOLTENA_PRINTER", printer_path}}});
            job.ended = true;
        });
    }

    const test_support::ScratchDirectory directory_;
};

// The second job waits while another holds the file: the file keeps what the holder wrote until
// the holder lets go, and then holds the waiting job's stream and nothing else.
TEST_F(PrinterLock, FileIsEmptiedOnlyOnceTheWaitingJobHasIt)
{
    const std::string printer_path = directory_ / "printer.prn";
    const std::vector<uint8_t> other_job(100000, 0x5A);
    test_support::write_file(printer_path, other_job);
    const int held = open(printer_path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0) << strerror(errno);
    ASSERT_EQ(flock(held, LOCK_EX), 0) << strerror(errno);

    Job job;
    prepare(job, "picture", 640, 120, 3);
    start(job, printer_path);
    const bool waited = wait_for_lock(printer_path, [](const LockState& state) { return state.waiters == 1; });
    EXPECT_TRUE(waited) << "the job never waited for the printer";
    EXPECT_EQ(test_support::read_file(printer_path), other_job) << "the waiting job touched the file";
    close(held);
    job.thread.join();

    ASSERT_TRUE(job.outcome.status.exited()) << job.outcome.status;
    EXPECT_EQ(job.outcome.status.value, 0);
    EXPECT_EQ(job.outcome.standard_error, waiting_message(printer_path));
    EXPECT_TRUE(job.stream.matches(test_support::read_file(printer_path)));
}

// Waiting for the printer is no trap: Ctrl-C on the job's terminal ends the wait, and the job,
// with the terminal put back and the file left to the job that has it.
TEST_F(PrinterLock, CtrlCEndsTheWait)
{
    const std::string printer_path = directory_ / "printer.prn";
    test_support::write_file(printer_path, {'h', 'e', 'l', 'd'});
    const int held = open(printer_path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0) << strerror(errno);
    ASSERT_EQ(flock(held, LOCK_EX), 0) << strerror(errno);

    Job job;
    prepare(job, "picture", 640, 120, 3);
    test_support::TerminalRun terminal({.executable = VOLTENA_PROGRAM,
                                        .arguments = {"voltena", job.bitmap_path},
                                        .environment = {{"VOLTENA_PRINTER", printer_path}},
                                        .input = test_support::StandardInput::terminal()});
    const bool waited = wait_for_lock(printer_path, [](const LockState& state) { return state.waiters == 1; });
    EXPECT_TRUE(waited) << "the job never waited for the printer";
    terminal.type("\x03");
    const test_support::ExitStatus status = terminal.wait_for_exit();
    close(held);

    EXPECT_EQ(status, test_support::ExitStatus::killed_by(SIGINT));
    const std::string message = waiting_message(printer_path);
    EXPECT_TRUE(terminal.output().find(message.substr(0, message.size() - 2)) != std::string::npos) << terminal.output();
    EXPECT_NE(terminal.attributes().c_lflag & ECHO, 0u) << "the terminal was left unechoed";
    EXPECT_EQ(test_support::read_file(printer_path), (std::vector<uint8_t>{'h', 'e', 'l', 'd'}));
}

struct TwoJobs {
    const char* name;
    int32_t first_height;
    int32_t second_height;
};

class PrinterLockOrders : public PrinterLock, public testing::WithParamInterface<TwoJobs> {};

// Two real jobs on a file, the first stopped while it has the printer: the second waits, and the
// file ends with the second job's stream alone, whole.
TEST_P(PrinterLockOrders, SecondJobOnAFileWaitsThenPrintsWhole)
{
    const std::string printer_path = directory_ / "printer.prn";
    Job first;
    Job second;
    prepare(first, "first", 1280, GetParam().first_height, 1);
    prepare(second, "second", 640, GetParam().second_height, 2);
    // Catching the first job while it has the printer takes a poll at the right moment; a job
    // that finished before it was caught is run again.
    pid_t holder = 0;
    for (int attempt = 0; attempt < 5 && holder == 0; ++attempt) {
        std::remove(printer_path.c_str());
        test_support::write_file(printer_path, {});
        start(first, printer_path);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (holder == 0 && std::chrono::steady_clock::now() < deadline) {
            holder = lock_state(printer_path).holder;
            if (holder != 0 && kill(holder, SIGSTOP) != 0)
                holder = 0;  // it ended between the look and the stop
            // It may also have let the printer go between the look and the stop, at its end.
            if (holder != 0 && lock_state(printer_path).holder != holder) {
                kill(holder, SIGCONT);
                holder = 0;
            }
            if (holder == 0 && first.ended)
                break;
        }
        if (holder == 0)
            first.thread.join();
    }
    ASSERT_NE(holder, 0) << "the first job was never seen holding the printer";

    start(second, printer_path);
    const bool waited = wait_for_lock(printer_path, [](const LockState& state) { return state.waiters == 1; });
    kill(holder, SIGCONT);
    first.thread.join();
    second.thread.join();
    EXPECT_TRUE(waited) << "the second job never waited for the printer";

    for (const Job* job : {&first, &second}) {
        ASSERT_TRUE(job->outcome.status.exited()) << job->outcome.status;
        EXPECT_EQ(job->outcome.status.value, 0) << job->outcome.standard_error;
    }
    EXPECT_EQ(first.outcome.standard_error, "");
    EXPECT_EQ(second.outcome.standard_error, waiting_message(printer_path));
    EXPECT_TRUE(second.stream.matches(test_support::read_file(printer_path)));
}

// Two real jobs on a FIFO whose reader holds back until both are under way: the reader receives
// the first job's stream whole, then the second's.
TEST_P(PrinterLockOrders, JobsOnAFifoFollowEachOtherUnmixed)
{
    const std::string printer_path = directory_ / "printer.fifo";
    ASSERT_EQ(mkfifo(printer_path.c_str(), 0600), 0) << strerror(errno);
    const int reader = open(printer_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << strerror(errno);

    Job first;
    Job second;
    prepare(first, "first", 1280, GetParam().first_height, 1);
    prepare(second, "second", 640, GetParam().second_height, 2);
    // Nothing is read yet, so the first job stays in its writes with the printer taken.
    start(first, printer_path);
    const bool first_has_it = wait_for_lock(printer_path, [](const LockState& state) { return state.holder != 0; });
    start(second, printer_path);
    const bool second_waits = wait_for_lock(printer_path, [](const LockState& state) { return state.waiters == 1; });

    std::vector<uint8_t> received;
    uint8_t block[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd input{reader, POLLIN, 0};
        if (poll(&input, 1, 100) < 0 && errno != EINTR)
            break;
        const ssize_t arrived = read(reader, block, sizeof block);
        if (arrived > 0)
            received.insert(received.end(), block, block + arrived);
        else if (arrived == 0 || std::chrono::steady_clock::now() > deadline)
            break;  // both jobs have closed their ends
    }
    close(reader);
    first.thread.join();
    second.thread.join();
    EXPECT_TRUE(first_has_it && second_waits) << "the jobs never met at the printer";

    for (const Job* job : {&first, &second}) {
        ASSERT_TRUE(job->outcome.status.exited()) << job->outcome.status;
        EXPECT_EQ(job->outcome.status.value, 0) << job->outcome.standard_error;
    }
    EXPECT_EQ(second.outcome.standard_error, waiting_message(printer_path));
    test_support::ExpectedStream both = first.stream;
    both.raw(second.stream.bytes(), "the second job's stream");
    EXPECT_TRUE(both.matches(received));
}

INSTANTIATE_TEST_SUITE_P(BothOrders, PrinterLockOrders,
                         testing::Values(TwoJobs{"large_then_small", 4000, 480}, TwoJobs{"small_then_large", 60, 4000}),
                         [](const testing::TestParamInfo<TwoJobs>& parameter) { return std::string(parameter.param.name); });

}  // namespace
