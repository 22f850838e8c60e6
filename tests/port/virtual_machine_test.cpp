#include <gtest/gtest.h>

#include <vector>

#include "port/host/virtual_machine.h"

namespace {

struct Collected {
    std::vector<uint8_t> bytes;
    std::vector<size_t> block_sizes;
};

void collect(const uint8_t* bytes, size_t count, void* context)
{
    auto& collected = *static_cast<Collected*>(context);
    collected.bytes.insert(collected.bytes.end(), bytes, bytes + count);
    collected.block_sizes.push_back(count);
}

// The cases below reach the machine and the helpers from lambdas, so they are public.
class VirtualMachineTest : public testing::Test {
public:
    Collected collected;
    VirtualMachine machine{collect, &collected};

    void pc98_waits(int count)
    {
        for (int i = 0; i < count; ++i)
            machine.write_port(0x5F, 0);
    }

    // The PC-98 handshake with a chosen number of settle and hold waits.
    void pc98_send(uint8_t value, int settle_waits = 3, int hold_waits = 3)
    {
        while ((machine.read_port(0x42) & 0x04) == 0) {
        }
        machine.write_port(0x40, value);
        pc98_waits(settle_waits);
        machine.write_port(0x46, 0x0E);
        pc98_waits(hold_waits);
        machine.write_port(0x46, 0x0F);
    }

    void parallel_send(uint8_t value, uint8_t released = 0x0C, uint32_t wait = 300)
    {
        while ((machine.read_port(0x379) & 0x80) == 0) {
        }
        machine.write_port(0x378, value);
        machine.wait_us(wait);
        machine.write_port(0x37A, static_cast<uint8_t>(released | 0x01));
        machine.wait_us(wait);
        machine.write_port(0x37A, released);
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
    while ((machine.read_port(0x379) & 0x80) == 0)
        ++busy_reads;
    EXPECT_EQ(busy_reads, VirtualMachine::BUSY_STATUS_READS);
    EXPECT_GT(busy_reads, 0);
}

TEST_F(VirtualMachineTest, BiosDataAreaRecordsTheParallelPortAndUnmappedPortsReadFF)
{
    EXPECT_EQ(machine.read_bios_word(0x40, 0x08), 0x378);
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
    const Case cases[] = {
        {"pc98 data not settled", [](VirtualMachineTest& t) { t.pc98_send(1, 2, 3); }},
        {"pc98 strobe too short", [](VirtualMachineTest& t) { t.pc98_send(1, 3, 2); }},
        {"pc98 strobe with no new data",
         [](VirtualMachineTest& t) {
             t.pc98_send(1);
             t.pc98_waits(3);
             t.machine.write_port(0x46, 0x0E);
             t.pc98_waits(3);
             t.machine.write_port(0x46, 0x0F);
         }},
        {"pc98 data changed under the strobe",
         [](VirtualMachineTest& t) {
             t.machine.write_port(0x40, 1);
             t.pc98_waits(3);
             t.machine.write_port(0x46, 0x0E);
             t.machine.write_port(0x40, 2);
             t.pc98_waits(3);
             t.machine.write_port(0x46, 0x0F);
         }},
        {"parallel wait too short", [](VirtualMachineTest& t) { t.parallel_send(1, 0x0C, 299); }},
        {"parallel printer held in reset", [](VirtualMachineTest& t) { t.parallel_send(1, 0x08); }},
        {"parallel data lines turned to input", [](VirtualMachineTest& t) { t.parallel_send(1, 0x2C); }},
    };
    for (const Case& c : cases) {
        Collected scratch;
        machine = VirtualMachine(collect, &scratch);
        c.breach(*this);
        EXPECT_GT(machine.handshake_violations(), 0u) << c.name;
        // A breached handshake still ends with the printer taking a byte, as a printer would.
        EXPECT_GE(machine.bytes_taken(), 1u) << c.name;
    }
}

TEST_F(VirtualMachineTest, HandsBytesToTheSinkInLargeBlocks)
{
    const size_t count = VirtualMachine::OUTPUT_BUFFER_SIZE * 2 + 5;
    for (size_t i = 0; i < count; ++i)
        pc98_send(static_cast<uint8_t>(i));
    EXPECT_EQ(collected.block_sizes.size(), 2u);
    machine.flush_printer();
    ASSERT_EQ(collected.bytes.size(), count);
    for (size_t size : collected.block_sizes)
        EXPECT_GE(size, 5u);
    EXPECT_GE(collected.block_sizes[0], 4096u);
    for (size_t i = 0; i < count; ++i)
        ASSERT_EQ(collected.bytes[i], static_cast<uint8_t>(i)) << "at " << i;
}

}  // namespace
