/*
 * Plays whole printer handshakes, PC98 and parallel, into the virtual machine through its port and
 * BIOS calls, then checks what came out and what was counted as a violation. A handshake is a list
 * of steps built afresh on each request, so a case can erase, insert or alter steps and pass the
 * result to send. Bytes the machine hands on arrive in collect, which appends them to the
 * Collected given as context. Output may wait in a buffer, so the cases that compare bytes call
 * flush_printer first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/host/virtual_machine.h"
#include "tests/support/port_handshake.h"

namespace {

using test_support::HandshakeStep;
using Steps = std::vector<HandshakeStep>;

// The port routines' handshakes, which the cases drive as they stand and break a step at a time.

Steps pc98_handshake()
{
    return test_support::byte_handshake(test_support::Machine::PC98);
}

Steps parallel_handshake()
{
    return test_support::byte_handshake(test_support::Machine::DOSV, 0x378);
}

// The steps must hold a write to this port: callers erase or insert at the result without
// comparing it with end().
Steps::iterator first_write(Steps& steps, uint16_t port)
{
    return std::find_if(steps.begin(), steps.end(), [&](const HandshakeStep& step) {
        return step.kind == HandshakeStep::Kind::PORT_OUT && step.port == port;
    });
}

Steps::iterator last_write(Steps& steps, uint16_t port)
{
    const auto last = std::find_if(steps.rbegin(), steps.rend(), [&](const HandshakeStep& step) {
        return step.kind == HandshakeStep::Kind::PORT_OUT && step.port == port;
    });
    // base() of a reverse iterator points one past the element it stands for, so one step back
    // gives the forward iterator to the match. The port must occur in the steps, or there is no
    // element to step back to.
    return std::prev(last.base());
}

// block_sizes gains one entry per sink call, so its entries add up to bytes.size().
struct Collected {
    std::vector<uint8_t> bytes;
    std::vector<size_t> block_sizes;
};

void collect(const uint8_t* bytes, size_t count, void* context)
{
    // The cast is unchecked: the context given to the machine must be the address of a Collected.
    auto& collected = *static_cast<Collected*>(context);
    collected.bytes.insert(collected.bytes.end(), bytes, bytes + count);
    collected.block_sizes.push_back(count);
}

// The cases below reach the machine and the helpers from lambdas, so they are public.
class VirtualMachineTest : public testing::Test {
public:
    // Declared ahead of machine, so it exists when its address is handed over and is destroyed
    // after it.
    Collected collected;
    VirtualMachine machine{collect, &collected};

    // Goes through the steps as a port routine would, value as the byte being sent.
    void send(const Steps& steps, uint8_t value)
    {
        for (const HandshakeStep& step : steps) {
            switch (step.kind) {
            case HandshakeStep::Kind::AWAIT_READY:
                // The step's value is a mask here, and any one of its bits ends the polling. There
                // is no limit on the reads, so a status that stayed busy would hang the test.
                while ((machine.read_port(step.port) & step.value) == 0) {
                }
                break;
            case HandshakeStep::Kind::PORT_OUT: {
                // The marker is compared before the narrowing cast, which applies only to the
                // fixed values.
                const bool the_byte = step.value == test_support::THE_BYTE;
                machine.write_port(step.port, the_byte ? value : static_cast<uint8_t>(step.value));
                break;
            }
            case HandshakeStep::Kind::BIOS_WAIT:
                machine.wait_us(static_cast<uint32_t>(step.value));
                break;
            }
        }
    }

    void pc98_send(uint8_t value) { send(pc98_handshake(), value); }
    void parallel_send(uint8_t value) { send(parallel_handshake(), value); }

    // The parallel handshake with every control value changed by change.
    void parallel_send_with_control(uint8_t value, uint8_t (*change)(uint8_t))
    {
        Steps steps = parallel_handshake();
        // 0x37A is the control register, two above the base 0x378; data writes, polls and waits
        // keep their values.
        for (HandshakeStep& step : steps)
            if (step.kind == HandshakeStep::Kind::PORT_OUT && step.port == 0x37A)
                step.value = change(static_cast<uint8_t>(step.value));
        send(steps, value);
    }
};

TEST_F(VirtualMachineTest, TakesBytesFromBothInterfacesInOrder)
{
    pc98_send(0x11);
    parallel_send(0x22);
    pc98_send(0x00);
    machine.flush_printer();
    EXPECT_EQ(collected.bytes, (std::vector<uint8_t>{0x11, 0x22, 0x00}));
    EXPECT_EQ(machine.bytes_taken(), 3u);
    EXPECT_EQ(machine.handshake_violations(), 0u);
    EXPECT_EQ(machine.bios_wait_total_us(), 600u);
}

TEST_F(VirtualMachineTest, ReportsBusyForAFewStatusReadsAfterEachByte)
{
    EXPECT_EQ(machine.read_port(0x42) & 0x04, 0x04);
    pc98_send(1);
    int busy_reads = 0;
    // The byte went in through the PC98 ports while the busy reads are counted on the parallel
    // status port, so the case also expects both interfaces to share one busy state. The ready
    // read that ends the loop is not counted.
    while ((machine.read_port(0x379) & 0x80) == 0)
        ++busy_reads;
    EXPECT_EQ(busy_reads, VirtualMachine::BUSY_STATUS_READS);
    EXPECT_GT(busy_reads, 0);
}

TEST_F(VirtualMachineTest, BiosDataAreaRecordsTheParallelPortAndUnmappedPortsReadFF)
{
    EXPECT_EQ(machine.read_bios_word(0x40, 0x08), 0x378);
    // 0040:0008 holds the base of the first parallel port and 0040:000A that of the second, where
    // 0 means none.
    EXPECT_EQ(machine.read_bios_word(0x40, 0x0A), 0);
    EXPECT_EQ(machine.read_port(0x3BD), 0xFF);
    EXPECT_EQ(machine.read_port(0x80), 0xFF);
    machine.write_port(0x3BC, 0x55);  // no device there: the printer sees nothing
    machine.write_port(0x3BE, 0x0D);
    machine.write_port(0x3BE, 0x0C);
    EXPECT_EQ(machine.bytes_taken(), 0u);
}

TEST_F(VirtualMachineTest, CountsEveryBreachOfTheHandshake)
{
    struct Case {
        const char* name;
        void (*breach)(VirtualMachineTest&);
    };
    // The lambdas capture nothing, which lets them convert to the plain function pointer in Case;
    // the fixture comes in as t instead.
    const Case cases[] = {
        {"pc98 data not settled",
         [](VirtualMachineTest& t) {
             Steps steps = pc98_handshake();
             steps.erase(first_write(steps, 0x5F));  // one wait-port write fewer before the strobe
             t.send(steps, 1);
         }},
        {"pc98 strobe too short",
         [](VirtualMachineTest& t) {
             Steps steps = pc98_handshake();
             steps.erase(last_write(steps, 0x5F));  // one fewer while it is asserted
             t.send(steps, 1);
         }},
        {"pc98 strobe with no new data",
         [](VirtualMachineTest& t) {
             // A complete handshake goes first, so the second strobe finds only data that was
             // already sent.
             t.pc98_send(1);
             Steps steps = pc98_handshake();
             steps.erase(first_write(steps, 0x40));
             t.send(steps, 1);
         }},
        {"pc98 data changed under the strobe",
         [](VirtualMachineTest& t) {
             Steps steps = pc98_handshake();
             // The extra write lands straight after the first write to 0x46, putting 2 on the data
             // port where the byte 1 was.
             steps.insert(first_write(steps, 0x46) + 1, {HandshakeStep::Kind::PORT_OUT, 0x40, 2});
             t.send(steps, 1);
         }},
        {"parallel wait too short",
         [](VirtualMachineTest& t) {
             Steps steps = parallel_handshake();
             for (HandshakeStep& step : steps)
                 if (step.kind == HandshakeStep::Kind::BIOS_WAIT)
                     step.value -= 1;
             t.send(steps, 1);
         }},
        {"parallel printer held in reset",
         [](VirtualMachineTest& t) {
             // Clears bit 2 and keeps the rest: 0x0C would become 0x08.
             t.parallel_send_with_control(1, [](uint8_t control) { return static_cast<uint8_t>(control & ~0x04); });
         }},
        {"parallel data lines turned to input",
         [](VirtualMachineTest& t) {
             // Sets bit 5 and keeps the rest: 0x0C would become 0x2C.
             t.parallel_send_with_control(1, [](uint8_t control) { return static_cast<uint8_t>(control | 0x20); });
         }},
    };
    for (const Case& c : cases) {
        Collected scratch;
        // Each case gets a new machine, so violations and bytes counted for one breach cannot
        // satisfy the checks of the next.
        machine = VirtualMachine(collect, &scratch);
        c.breach(*this);
        EXPECT_GT(machine.handshake_violations(), 0u) << c.name;
        // A breached handshake still ends with the printer taking a byte, as a printer would.
        EXPECT_GE(machine.bytes_taken(), 1u) << c.name;
    }
}

TEST_F(VirtualMachineTest, HandsBytesToTheSinkInLargeBlocks)
{
    // Two full buffers must reach the sink unasked, and the 5 bytes over must wait for
    // flush_printer.
    const size_t count = VirtualMachine::OUTPUT_BUFFER_SIZE * 2 + 5;
    for (size_t i = 0; i < count; ++i)
        pc98_send(static_cast<uint8_t>(i));
    EXPECT_EQ(collected.block_sizes.size(), 2u);
    machine.flush_printer();
    ASSERT_EQ(collected.bytes.size(), count);
    for (size_t size : collected.block_sizes)
        EXPECT_GE(size, 5u);
    EXPECT_GE(collected.block_sizes[0], 4096u);
    // The values wrap at 256, so position 256 expects 0 again; a lost or repeated byte shifts all
    // that follow and shows at its position.
    for (size_t i = 0; i < count; ++i)
        ASSERT_EQ(collected.bytes[i], static_cast<uint8_t>(i)) << "at " << i;
}

}  // namespace
