#include <gtest/gtest.h>

#include <errno.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "printer_app/devices/device_deadline.h"

// A device written in tries (a USB printer through libusb, which has no descriptor to wait on):
// every byte goes out in order however little each try takes, the device timeout counts from the
// last byte taken, and an interruption or a failure ends the write.

namespace {

using printer_app::WriteGate;
using std::chrono::milliseconds;

// Sets the device timeout for one test and puts the server's back after it.
class DeviceTimeout {
public:
    explicit DeviceTimeout(std::chrono::seconds timeout) { printer_app::set_device_timeout(timeout); }
    ~DeviceTimeout() { printer_app::set_device_timeout(saved_); }

private:
    std::chrono::seconds saved_ = printer_app::device_timeout();
};

std::vector<uint8_t> counting_bytes(size_t count)
{
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), uint8_t{0});
    return bytes;
}

TEST(WriteGateTries, EveryByteArrivesInOrderHoweverLittleEachTryTakes)
{
    const std::vector<uint8_t> sent = counting_bytes(1000);
    std::vector<uint8_t> arrived;
    milliseconds longest_try{0};
    int tries = 0;
    // Takes 0, 1, 2, ... 6 bytes in turn, never more than it is offered.
    const WriteGate::Transfer printer = [&](const uint8_t* bytes, size_t count, milliseconds timeout, size_t& taken,
                                            int&) {
        longest_try = std::max(longest_try, timeout);
        taken = std::min<size_t>(count, static_cast<size_t>(tries++ % 7));
        arrived.insert(arrived.end(), bytes, bytes + taken);
        return true;
    };
    WriteGate gate;
    int error = 0;
    EXPECT_EQ(gate.write_in_tries(printer, sent.data(), sent.size(), error), WriteGate::Outcome::WRITTEN);
    EXPECT_EQ(arrived, sent);
    EXPECT_GT(longest_try.count(), 0);
    // Short enough that a cancel is seen at once.
    EXPECT_LE(longest_try, milliseconds(250));
}

TEST(WriteGateTries, APrinterThatTakesNothingEndsTheWriteAfterTheDeviceTimeoutButASlowOneDoesNot)
{
    const DeviceTimeout timeout(std::chrono::seconds(1));
    const std::vector<uint8_t> sent = counting_bytes(6);
    // Each try waits as long as it may; the slow printer takes a byte after 300 ms of it, so the
    // job goes on for about 1.8 s, longer than the timeout, while bytes keep arriving.
    const auto waiting_printer = [](size_t bytes_a_try) {
        return [bytes_a_try](const uint8_t*, size_t count, milliseconds longest, size_t& taken, int&) {
            std::this_thread::sleep_for(std::min(longest, milliseconds(300)));
            taken = std::min(count, bytes_a_try);
            return true;
        };
    };
    WriteGate stuck;
    int error = 0;
    EXPECT_EQ(stuck.write_in_tries(waiting_printer(0), sent.data(), sent.size(), error), WriteGate::Outcome::TIMED_OUT);
    EXPECT_EQ(stuck.failure(), "The printer took no data for 1 seconds");

    WriteGate slow;
    EXPECT_EQ(slow.write_in_tries(waiting_printer(1), sent.data(), sent.size(), error), WriteGate::Outcome::WRITTEN);
    EXPECT_EQ(slow.failure(), "");
}

TEST(WriteGateTries, AnInterruptionEndsAWriteThePrinterNeverTakesAndARearmLetsTheNextThrough)
{
    const DeviceTimeout timeout(std::chrono::seconds(600));
    const std::vector<uint8_t> sent = counting_bytes(64);
    bool taking = false;
    const WriteGate::Transfer printer = [&](const uint8_t*, size_t count, milliseconds longest, size_t& taken, int&) {
        std::this_thread::sleep_for(std::min(longest, milliseconds(50)));
        taken = taking ? count : 0;
        return true;
    };
    WriteGate gate;
    std::thread cancel([&gate] {
        std::this_thread::sleep_for(milliseconds(200));
        gate.interrupt();
    });
    int error = 0;
    EXPECT_EQ(gate.write_in_tries(printer, sent.data(), sent.size(), error), WriteGate::Outcome::INTERRUPTED);
    cancel.join();
    // Later writes stay ended until the gate is rearmed for the next job.
    taking = true;
    EXPECT_EQ(gate.write_in_tries(printer, sent.data(), sent.size(), error), WriteGate::Outcome::INTERRUPTED);
    gate.rearm();
    EXPECT_EQ(gate.write_in_tries(printer, sent.data(), sent.size(), error), WriteGate::Outcome::WRITTEN);
}

TEST(WriteGateTries, AFailedTryEndsTheWriteWithItsError)
{
    const std::vector<uint8_t> sent = counting_bytes(100);
    size_t arrived = 0;
    // A printer unplugged after 40 bytes.
    const WriteGate::Transfer printer = [&](const uint8_t*, size_t count, milliseconds, size_t& taken, int& error) {
        if (arrived >= 40) {
            error = ENODEV;
            return false;
        }
        taken = std::min<size_t>(count, 20);
        arrived += taken;
        return true;
    };
    WriteGate gate;
    int error = 0;
    EXPECT_EQ(gate.write_in_tries(printer, sent.data(), sent.size(), error), WriteGate::Outcome::FAILED);
    EXPECT_EQ(error, ENODEV);
    EXPECT_EQ(arrived, 40u);
}

}  // namespace
