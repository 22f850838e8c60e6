/*
 * Checks the exact sequence of port accesses and BIOS waits that sending a byte causes on the
 * PC-98 and on DOS/V. A recording machine answers the status reads and logs each operation, and
 * the log is compared with a sequence built from the handshake description shared by the tests. A
 * test sets the status answers and g_machine_mode before it sends. For DOS/V the port base must
 * also be known first, either through dosv_find_port or by setting g_lpt_base.
 */
#include <gtest/gtest.h>

#include "port/dosv_printer_port.h"
#include "port/pc98_printer_port.h"
#include "port/printer_port.h"
#include "printer/printer_sink.h"
#include "tests/port/recording_platform/platform_port_io.h"
#include "tests/support/port_handshake.h"

// Defined outside the unnamed namespace so that it has external linkage and code in other source
// files can reach it.
RecordingMachine g_recording_machine;

namespace {

using Kind = MachineOperation::Kind;
using test_support::HandshakeStep;
using test_support::Machine;

// These three build the expected log entries. The value answered to a port read is part of the
// entry, so the comparison covers the polls as well as the writes.
MachineOperation in(uint32_t port, uint32_t value) { return {Kind::PORT_IN, port, value}; }
MachineOperation out(uint32_t port, uint32_t value) { return {Kind::PORT_OUT, port, value}; }
MachineOperation wait_us(uint32_t microseconds) { return {Kind::BIOS_WAIT, 0, microseconds}; }

// The status values the tests answer with: the ready bit alone, or every other line set against
// it, so only the right bit can decide.
uint8_t ready_mask(Machine machine)
{
    // Relies on the handshake beginning with the wait for ready, whose value is the ready bit.
    return static_cast<uint8_t>(test_support::byte_handshake(machine).front().value);
}

// What the routine must do for one byte: its machine's handshake, the ready poll answered busy
// busy_reads times before ready.
std::vector<MachineOperation> byte_operations(Machine machine, uint8_t value, int busy_reads,
                                              uint16_t base = test_support::FIRST_PARALLEL_PORT)
{
    std::vector<MachineOperation> sequence;
    for (const HandshakeStep& step : test_support::byte_handshake(machine, base)) {
        switch (step.kind) {
        case HandshakeStep::Kind::AWAIT_READY:
            // A busy answer is the complement of the ready value: for 0x04 it would be 0xFB. All
            // the other lines are then set, and a routine that tested the wrong bit would go on
            // too early.
            for (int i = 0; i < busy_reads; ++i)
                sequence.push_back(in(step.port, static_cast<uint8_t>(~step.value)));
            sequence.push_back(in(step.port, static_cast<uint32_t>(step.value)));
            break;
        case HandshakeStep::Kind::PORT_OUT: {
            // THE_BYTE marks the place in the handshake where the data goes; other writes use the
            // fixed value of their step.
            const bool the_byte = step.value == test_support::THE_BYTE;
            sequence.push_back(out(step.port, the_byte ? value : static_cast<uint32_t>(step.value)));
            break;
        }
        case HandshakeStep::Kind::BIOS_WAIT:
            sequence.push_back(wait_us(static_cast<uint32_t>(step.value)));
            break;
        }
    }
    return sequence;
}

std::vector<MachineOperation> pc98_byte(uint8_t value, int busy_reads)
{
    return byte_operations(Machine::PC98, value, busy_reads);
}

std::vector<MachineOperation> dosv_byte(uint16_t base, uint8_t value, int busy_reads)
{
    return byte_operations(Machine::DOSV, value, busy_reads, base);
}

class PrinterPort : public testing::Test {
protected:
    void SetUp() override
    {
        // The log and the port base are global, so both are cleared to keep a port found by one
        // test out of the next. g_machine_mode is not reset here.
        g_recording_machine = RecordingMachine{};
        g_lpt_base = 0;
    }

    static void answer_status(Machine machine, int busy_reads)
    {
        // The first count is the number of busy answers per byte and the second what remains for
        // the byte in progress. They start equal, so the first byte waits as long as the later
        // ones.
        g_recording_machine.busy_reads_before_ready = busy_reads;
        g_recording_machine.busy_reads_left = busy_reads;
        g_recording_machine.ready_status = ready_mask(machine);
        g_recording_machine.busy_status = static_cast<uint8_t>(~ready_mask(machine));
    }

    static void answer_pc98_status(int busy_reads) { answer_status(Machine::PC98, busy_reads); }
    static void answer_dosv_status(int busy_reads) { answer_status(Machine::DOSV, busy_reads); }

    static const std::vector<MachineOperation>& operations() { return g_recording_machine.operations; }
};

TEST_F(PrinterPort, Pc98ByteWaitsForReadyThenStrobesBetweenWaitPortDelays)
{
    answer_pc98_status(2);
    g_machine_mode = MODE_PC98;
    send_byte(0xA5);
    send_byte(0x00);  // a zero byte goes out like any other
    // Two bytes, each polled busy twice before ready, must give two complete handshakes one after
    // the other, with nothing between them.
    auto expected = pc98_byte(0xA5, 2);
    const auto second = pc98_byte(0x00, 2);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(operations(), expected);
}

TEST_F(PrinterPort, Pc98ModeNeverTouchesTheBios)
{
    answer_pc98_status(0);
    g_machine_mode = MODE_PC98;
    for (int value = 0; value < 256; ++value)
        send_byte(value);
    for (const MachineOperation& operation : operations()) {
        EXPECT_NE(operation.kind, Kind::BIOS_DATA_WORD);
        EXPECT_NE(operation.kind, Kind::BIOS_WAIT);
    }
    // The total also rules out extra operations of other kinds, and shows that no byte value gets
    // a longer or shorter handshake.
    EXPECT_EQ(operations().size(), 256u * pc98_byte(0, 0).size());
}

TEST_F(PrinterPort, AnyModeButDosvTakesThePc98Routine)
{
    answer_pc98_status(0);
    // A value that is not MODE_DOSV has to end up in the PC-98 routine and must not leave the byte
    // unsent.
    g_machine_mode = static_cast<MachineMode>(7);
    send_byte(0x41);
    EXPECT_EQ(operations(), pc98_byte(0x41, 0));
}

TEST_F(PrinterPort, SendByteSendsOnlyTheLowEightBits)
{
    answer_pc98_status(0);
    g_machine_mode = MODE_PC98;
    // The argument is wider than a byte; of 0x1234 only 0x34 may reach the port.
    send_byte(0x1234);
    EXPECT_EQ(operations(), pc98_byte(0x34, 0));
}

TEST_F(PrinterPort, DosvFindsThePortTheBiosRecorded)
{
    g_recording_machine.bios_parallel_port_word = 0x378;
    dosv_find_port();
    EXPECT_EQ(g_lpt_base, 0x378);
    // Finding the port is a single read of the BIOS data area at 0040:0008, where the BIOS keeps
    // the base address of the first parallel port. No port may be touched on the way.
    ASSERT_EQ(operations().size(), 1u);
    EXPECT_EQ(operations()[0], (MachineOperation{Kind::BIOS_DATA_WORD, 0x0040'0008, 0x378}));
}

TEST_F(PrinterPort, DosvFallsBackTo3BCWhenTheBiosRecordedNoPort)
{
    // A word of 0 means that the BIOS recorded no port, and the base then becomes 0x3BC.
    g_recording_machine.bios_parallel_port_word = 0;
    dosv_find_port();
    EXPECT_EQ(g_lpt_base, 0x3BC);
}

TEST_F(PrinterPort, DosvByteUsesStatusDataAndControlOfTheFoundPort)
{
    for (const uint16_t base : {uint16_t{0x378}, uint16_t{0x3BC}}) {
        SetUp();
        // 0x3BC is reached through the fallback by recording no port, 0x378 through the recorded
        // word, so both ways of finding a base are followed by a real send.
        g_recording_machine.bios_parallel_port_word = base == 0x3BC ? 0 : base;
        dosv_find_port();
        answer_dosv_status(3);
        g_machine_mode = MODE_DOSV;
        // Drops the BIOS lookup from the log, which should hold only the handshake of the byte.
        g_recording_machine.operations.clear();
        send_byte(0x00);
        EXPECT_EQ(operations(), dosv_byte(base, 0x00, 3)) << "port base " << base;
    }
}

// The command stream reaches the port in blocks; each byte of a block, in the block's order or
// reversed, must go through exactly the handshake send_byte gives it, in both machine modes.
TEST_F(PrinterPort, SinkBlocksGoOutByteByByteAsSendByteSendsThem)
{
    // The block reads differently backwards, so a wrong order cannot go unnoticed, and it includes
    // 0x00, which must not end it early.
    const std::vector<uint8_t> block{0x1C, 0x69, 0x00, 0xFF, 0x80};
    for (const MachineMode mode : {MODE_PC98, MODE_DOSV}) {
        for (const bool reversed : {false, true}) {
            SetUp();
            g_machine_mode = mode;
            // Set directly, to a base other than the two used above, so the DOS/V routine has to
            // take it from the variable.
            g_lpt_base = 0x278;
            mode == MODE_DOSV ? answer_dosv_status(1) : answer_pc98_status(1);
            std::vector<MachineOperation> expected;
            for (size_t i = 0; i < block.size(); ++i) {
                // For the reversed block the first byte expected is the one at index 4, 0x80, and
                // the last is 0x1C.
                const uint8_t value = block[reversed ? block.size() - 1 - i : i];
                const auto one = mode == MODE_DOSV ? dosv_byte(0x278, value, 1) : pc98_byte(value, 1);
                expected.insert(expected.end(), one.begin(), one.end());
            }
            const auto count = static_cast<uint16_t>(block.size());
            reversed ? printer_port_write_reversed(nullptr, block.data(), count) : printer_port_write(nullptr, block.data(), count);
            EXPECT_EQ(operations(), expected) << "mode " << int{mode} << (reversed ? ", reversed" : "");
        }
    }
    // Clears the log of the last pass so that an operation caused by a count of 0 would show.
    SetUp();
    printer_port_write_reversed(nullptr, block.data(), 0);
    printer_port_write(nullptr, block.data(), 0);
    EXPECT_TRUE(operations().empty()) << "an empty block sends nothing";
}

}  // namespace
