#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/dos/emulated_cpu.h"

// Both processors run the same small programs. They must agree on everything the DOS session
// relies on: ports, interrupts, stopping, hanging and faulting. They differ on purpose in one
// thing: libx86emu faults, as a real processor does, on an offset past the end of a 64 KiB
// segment, which Unicorn lets through; that is why the program runs on both.
namespace dos_harness {
namespace {

// Programs are loaded at PROGRAM_SEGMENT:0100, as a .COM is, with every segment register on
// that segment; a segment other than 0 shows that each backend addresses through its base.
constexpr uint16_t PROGRAM_SEGMENT = 0x1234;
constexpr uint16_t PROGRAM_START = 0x0100;
constexpr uint16_t STACK_TOP = 0xFFFE;
constexpr RunLimits LIMITS{100000};

struct PortAccess {
    enum class Direction { IN, OUT };
    Direction direction;
    uint16_t port;
    unsigned size;
    uint32_t value;
    bool operator==(const PortAccess&) const = default;
};

void PrintTo(const PortAccess& access, std::ostream* out)
{
    *out << (access.direction == PortAccess::Direction::IN ? "IN " : "OUT ") << std::hex << access.port
         << " size " << std::dec << access.size << " value " << std::hex << access.value;
}

// Records what the processor hands over; a test scripts the answers.
class RecordingEvents final : public CpuEvents {
public:
    explicit RecordingEvents(EmulatedCpu& cpu) : cpu_(cpu) {}

    uint32_t port_in(uint16_t port, unsigned size) override
    {
        const uint32_t value = in_value;
        accesses.push_back({PortAccess::Direction::IN, port, size, value});
        return value;
    }

    void port_out(uint16_t port, unsigned size, uint32_t value) override
    {
        accesses.push_back({PortAccess::Direction::OUT, port, size, value});
        if (stop_on_out)
            cpu_.stop();
    }

    void software_interrupt(uint8_t number) override
    {
        interrupts.push_back(number);
        interrupt_ips.push_back(cpu_.read(Register16::IP));
        if (on_interrupt)
            on_interrupt(interrupts.size());
        else
            cpu_.stop();
    }

    // As the session does: a processor exception ends the program.
    void exception(uint8_t number) override
    {
        exceptions.push_back(number);
        exception_ips.push_back(cpu_.read(Register16::IP));
        cpu_.stop();
    }

    void clear()
    {
        accesses.clear();
        interrupts.clear();
        interrupt_ips.clear();
        exceptions.clear();
        exception_ips.clear();
    }

    uint32_t in_value = 0;
    bool stop_on_out = false;
    // Called with the count of interrupts so far; without it, every interrupt stops the run.
    std::function<void(size_t)> on_interrupt;

    std::vector<PortAccess> accesses;
    std::vector<uint8_t> interrupts;
    std::vector<uint16_t> interrupt_ips;
    std::vector<uint8_t> exceptions;
    std::vector<uint16_t> exception_ips;

private:
    EmulatedCpu& cpu_;
};

class EmulatedCpuTest : public testing::TestWithParam<CpuBackend> {
protected:
    EmulatedCpuTest() : cpu_(GetParam().make()), events_(*cpu_) {}

    // A fresh processor state with the program at PROGRAM_SEGMENT:0100.
    void load(const std::vector<uint8_t>& program)
    {
        cpu_->reset_registers();
        cpu_->write_memory(linear(PROGRAM_START), program.data(), program.size());
        for (Register16 segment : {Register16::DS, Register16::ES, Register16::SS})
            cpu_->write(segment, PROGRAM_SEGMENT);
        cpu_->write(Register16::SP, STACK_TOP);
    }

    RunResult run(const RunLimits& limits = LIMITS)
    {
        return cpu_->run(PROGRAM_SEGMENT, PROGRAM_START, events_, limits);
    }

    static uint32_t linear(uint16_t offset) { return uint32_t{PROGRAM_SEGMENT} * 16 + offset; }

    // A failure the session sees: an exception event, or a run that ends in a fault.
    bool failed(const RunResult& result) const { return !events_.exceptions.empty() || result.end == RunEnd::FAULT; }

    std::unique_ptr<EmulatedCpu> cpu_;
    RecordingEvents events_;
};

TEST_P(EmulatedCpuTest, InAndOutReachTheEventsAndInLandsInTheAccumulator)
{
    load({
        0xB8, 0x00, 0x77,  // mov ax, 7700h
        0xBA, 0x79, 0x03,  // mov dx, 379h
        0xEC,              // in al, dx
        0x89, 0xC3,        // mov bx, ax
        0xED,              // in ax, dx
        0x89, 0xC1,        // mov cx, ax
        0xE4, 0x40,        // in al, 40h
        0x88, 0xC4,        // mov ah, al
        0xB0, 0x5A,        // mov al, 5Ah
        0xE6, 0x42,        // out 42h, al
        0xB8, 0xEF, 0xBE,  // mov ax, 0BEEFh
        0xEF,              // out dx, ax
        0xCD, 0x21,        // int 21h
    });
    // More bits than any access takes: each IN keeps only its own size.
    events_.in_value = 0x1234A5C3;

    const RunResult result = run();

    ASSERT_EQ(result.end, RunEnd::STOPPED) << result.detail;
    using D = PortAccess::Direction;
    const std::vector<PortAccess> expected = {
        {D::IN, 0x379, 1, 0x1234A5C3},
        {D::IN, 0x379, 2, 0x1234A5C3},
        {D::IN, 0x040, 1, 0x1234A5C3},
        {D::OUT, 0x042, 1, 0x5A},
        {D::OUT, 0x379, 2, 0xBEEF},
    };
    EXPECT_EQ(events_.accesses, expected);
    EXPECT_EQ(cpu_->read(Register16::BX), 0x77C3) << "an 8-bit IN changes AL only";
    EXPECT_EQ(cpu_->read(Register16::CX), 0xA5C3);
    EXPECT_EQ(cpu_->read(Register16::AX), 0xBEEF);
}

TEST_P(EmulatedCpuTest, SoftwareInterruptsAreAnsweredThroughTheRegisters)
{
    load({
        0xF8,              // 0100 clc
        0xB8, 0x2A, 0x4C,  // 0101 mov ax, 4C2Ah
        0xBA, 0x34, 0x12,  // 0104 mov dx, 1234h
        0xCD, 0x21,        // 0107 int 21h         ; answered with BX = BEEFh, carry set
        0x73, 0x01,        // 0109 jnc 010Ch
        0x46,              // 010B inc si          ; SI = 1: the carry was seen
        0xF9,              // 010C stc
        0xCD, 0x15,        // 010D int 15h         ; answered with carry clear
        0x72, 0x01,        // 010F jc 0112h
        0x47,              // 0111 inc di          ; DI = 1: the cleared carry was seen
        0xCD, 0x21,        // 0112 int 21h         ; stops
        0xE6, 0x99,        // 0114 out 99h, al     ; never reached
    });
    events_.on_interrupt = [this](size_t count) {
        EmulatedCpu& cpu = *cpu_;
        if (count == 1) {
            EXPECT_EQ(cpu.read(Register16::AX), 0x4C2A);
            EXPECT_EQ(cpu.read(Register16::DX), 0x1234);
            EXPECT_EQ(cpu.read(Register16::SP), STACK_TOP) << "nothing is pushed";
            cpu.write(Register16::BX, 0xBEEF);
            cpu.write(Register16::ES, 0x5678);
            cpu.set_carry(true);
        } else if (count == 2) {
            EXPECT_EQ(cpu.read(Register16::SI), 1);
            EXPECT_EQ(cpu.read(Register16::BX), 0xBEEF);
            cpu.set_carry(false);
        } else {
            EXPECT_EQ(cpu.read(Register16::DI), 1);
            EXPECT_EQ(cpu.read(Register16::ES), 0x5678);
            EXPECT_EQ(cpu.read(Register16::CS), PROGRAM_SEGMENT);
            cpu.stop();
        }
    };

    const RunResult result = run();

    ASSERT_EQ(result.end, RunEnd::STOPPED) << result.detail;
    EXPECT_EQ(events_.interrupts, (std::vector<uint8_t>{0x21, 0x15, 0x21}));
    EXPECT_EQ(events_.interrupt_ips, (std::vector<uint16_t>{0x0109, 0x010F, 0x0114})) << "IP is past each INT";
    EXPECT_TRUE(events_.accesses.empty()) << "the run went on after stop()";
    EXPECT_TRUE(events_.exceptions.empty());
}

TEST_P(EmulatedCpuTest, SegmentRegistersAddressMemoryThroughTheirBase)
{
    load({
        0xA0, 0x10, 0x00,              // mov al, [0010h]
        0x26, 0x8A, 0x26, 0x10, 0x00,  // mov ah, es:[0010h]
        0xCD, 0x21,                    // int 21h
    });
    const uint8_t at_2000_0010 = 0x5D;
    const uint8_t at_3000_0010 = 0xE3;
    cpu_->write_memory(0x20010, &at_2000_0010, 1);
    cpu_->write_memory(0x30010, &at_3000_0010, 1);
    cpu_->write(Register16::DS, 0x2000);
    cpu_->write(Register16::ES, 0x3000);

    const RunResult result = run();

    ASSERT_EQ(result.end, RunEnd::STOPPED) << result.detail;
    EXPECT_EQ(cpu_->read(Register16::AX), 0xE35D);
}

TEST_P(EmulatedCpuTest, ResetClearsEveryRegisterAndItsHighHalf)
{
    load({
        0x66, 0xB8, 0x78, 0x56, 0x34, 0x12,  // mov eax, 12345678h
        0x66, 0xBE, 0x00, 0x00, 0xCD, 0xAB,  // mov esi, 0ABCD0000h
        0xF9,                                // stc
        0xFD,                                // std
        0xCD, 0x21,                          // int 21h
    });
    ASSERT_EQ(run().end, RunEnd::STOPPED);

    cpu_->reset_registers();
    for (Register16 which : {Register16::AX, Register16::BX, Register16::CX, Register16::DX, Register16::SI,
                             Register16::DI, Register16::BP, Register16::SP, Register16::CS, Register16::DS,
                             Register16::ES, Register16::SS, Register16::IP}) {
        EXPECT_EQ(cpu_->read(which), 0) << "register " << static_cast<int>(which);
    }

    const std::vector<uint8_t> program = {
        0x9C,                    // pushf
        0x5B,                    // pop bx
        0x66, 0xC1, 0xE8, 0x10,  // shr eax, 16
        0x66, 0xC1, 0xEE, 0x10,  // shr esi, 16
        0xCD, 0x21,              // int 21h
    };
    cpu_->write_memory(linear(PROGRAM_START), program.data(), program.size());
    cpu_->write(Register16::SS, PROGRAM_SEGMENT);
    cpu_->write(Register16::SP, STACK_TOP);
    const RunResult result = run();

    ASSERT_EQ(result.end, RunEnd::STOPPED) << result.detail;
    EXPECT_EQ(cpu_->read(Register16::AX), 0) << "high half of EAX";
    EXPECT_EQ(cpu_->read(Register16::SI), 0) << "high half of ESI";
    EXPECT_EQ(cpu_->read(Register16::BX), 0x0002) << "flags";
}

// The program's start-up code tells a 386 from a 286 and an 8086 by these bits.
TEST_P(EmulatedCpuTest, FlagsReadBackAsOnA386)
{
    load({
        0xB8, 0x02, 0xF0,        // mov ax, 0F002h   ; bits 12-15 set
        0x50,                    // push ax
        0x9D,                    // popf
        0x9C,                    // pushf
        0x5B,                    // pop bx
        0x66, 0x9C,              // pushfd
        0x66, 0x59,              // pop ecx
        0x66, 0xC1, 0xE9, 0x10,  // shr ecx, 16
        0xCD, 0x21,              // int 21h
    });

    const RunResult result = run();

    ASSERT_EQ(result.end, RunEnd::STOPPED) << result.detail;
    EXPECT_EQ(cpu_->read(Register16::BX), 0x7002) << "IOPL and NT kept, bit 15 clear";
    EXPECT_EQ(cpu_->read(Register16::CX), 0) << "virtual 8086 mode and resume flag clear";
}

TEST_P(EmulatedCpuTest, StopFromAPortEventEndsTheRun)
{
    load({
        0xE6, 0x42,  // out 42h, al
        0xE6, 0x43,  // out 43h, al   ; never reached
        0xEB, 0xFE,  // jmp $
    });
    events_.stop_on_out = true;

    const RunResult result = run();

    EXPECT_EQ(result.end, RunEnd::STOPPED) << result.detail;
    EXPECT_EQ(events_.accesses.size(), 1u);
}

TEST_P(EmulatedCpuTest, ALoopForeverEndsAtTheInstructionLimit)
{
    load({
        0xEB, 0xFE,  // jmp $
    });

    const RunResult result = run();

    EXPECT_EQ(result.end, RunEnd::LIMIT) << result.detail;
}

TEST_P(EmulatedCpuTest, InstructionsOfTheRunAreCounted)
{
    load({
        0x90,        // nop
        0x40,        // inc ax
        0xE2, 0xFC,  // loop 0100h      ; CX = 3: three times round
        0xCD, 0x21,  // int 21h
    });
    cpu_->write(Register16::CX, 3);
    cpu_->count_instructions(true);

    ASSERT_EQ(run().end, RunEnd::STOPPED);
    EXPECT_EQ(cpu_->instructions_executed(), 3u * 3 + 1);

    // The next run, on the registers as the last one left them, counts from zero again, and
    // runs the whole limit.
    const std::vector<uint8_t> loop = {
        0x40,        // 0200 inc ax
        0xEB, 0xFD,  // 0201 jmp 0200h
    };
    cpu_->write_memory(linear(0x0200), loop.data(), loop.size());
    cpu_->write(Register16::AX, 0);
    ASSERT_EQ(cpu_->run(PROGRAM_SEGMENT, 0x0200, events_, RunLimits{5000}).end, RunEnd::LIMIT);
    EXPECT_EQ(cpu_->instructions_executed(), 5000u);
    EXPECT_EQ(cpu_->read(Register16::AX), 2500);
}

TEST_P(EmulatedCpuTest, HaltIsNotAStopAndTheNextRunGoesOn)
{
    load({
        0xF4,        // hlt
        0xCD, 0x21,  // int 21h
    });

    const RunResult halted = run();

    EXPECT_NE(halted.end, RunEnd::STOPPED) << halted.detail;
    EXPECT_FALSE(halted.detail.empty());
    EXPECT_TRUE(events_.interrupts.empty());

    load({
        0xCD, 0x21,  // int 21h
    });
    EXPECT_EQ(run().end, RunEnd::STOPPED) << "a halt is forgotten by the next run";
}

// The program must not go on past the fault to the INT 21h that follows it.
struct FaultCase {
    const char* name;
    std::vector<uint8_t> program;
    int exception;  // the exception reported, if any; NO_EXCEPTION: the run itself must fault
};

constexpr int NO_EXCEPTION = -1;

class EmulatedCpuFaultTest : public EmulatedCpuTest {
protected:
    void expect_failure(const FaultCase& fault)
    {
        events_.clear();
        load(fault.program);

        const RunResult result = run();

        EXPECT_TRUE(failed(result)) << fault.name << ": run ended " << static_cast<int>(result.end) << " "
                                    << result.detail;
        EXPECT_TRUE(events_.interrupts.empty()) << fault.name;
        if (fault.exception == NO_EXCEPTION) {
            EXPECT_EQ(result.end, RunEnd::FAULT) << fault.name << ": " << result.detail;
            EXPECT_TRUE(events_.exceptions.empty()) << fault.name;
        } else if (!events_.exceptions.empty()) {
            EXPECT_EQ(events_.exceptions.front(), fault.exception) << fault.name;
        }
        if (result.end == RunEnd::FAULT) {
            EXPECT_FALSE(result.detail.empty()) << fault.name;
        }
    }
};

TEST_P(EmulatedCpuFaultTest, ProcessorExceptionsAndStrayInterruptsAreFailures)
{
    const FaultCase cases[] = {
        {"divide by zero",
         {
             0x31, 0xC9,  // xor cx, cx
             0xF6, 0xF1,  // div cl
             0xCD, 0x21,  // int 21h
         },
         0x00},
        {"int 3",
         {
             0xCC,        // int 3
             0xCD, 0x21,  // int 21h
         },
         0x03},
        {"int 10h, which the program never raises",
         {
             0xCD, 0x10,  // int 10h
             0xCD, 0x21,  // int 21h
         },
         0x10},
        {"invalid opcode",
         {
             0x0F, 0x0B,  // ud2
             0xCD, 0x21,  // int 21h
         },
         0x06},
        {"read past the first megabyte",
         {
             0xB8, 0xFF, 0xFF,  // mov ax, 0FFFFh
             0x8E, 0xD8,        // mov ds, ax
             0xA0, 0x20, 0x00,  // mov al, [0020h]   ; linear 100010h
             0xCD, 0x21,        // int 21h
         },
         NO_EXCEPTION},
    };
    for (const FaultCase& fault : cases)
        expect_failure(fault);
}

TEST_P(EmulatedCpuFaultTest, DivideErrorReportsTheFaultingInstruction)
{
    load({
        0x31, 0xC9,  // 0100 xor cx, cx
        0xF6, 0xF1,  // 0102 div cl
        0xCD, 0x21,  // 0104 int 21h
    });

    const RunResult result = run();

    ASSERT_FALSE(events_.exceptions.empty()) << result.detail;
    EXPECT_EQ(events_.exceptions.front(), 0);
    EXPECT_EQ(events_.exception_ips.front(), 0x0102);
}

// In real mode a 32-bit offset past FFFFh faults on a real processor. Unicorn does not check, so
// only libx86emu catches code that relies on it.
TEST_P(EmulatedCpuTest, AThirtyTwoBitOffsetPastTheSegmentLimit)
{
    load({
        0x66, 0xBB, 0x00, 0x00, 0x01, 0x00,  // mov ebx, 10000h
        0x67, 0x8A, 0x03,                    // mov al, [ebx]
        0xCD, 0x21,                          // int 21h
    });
    const uint8_t beyond_the_segment = 0x6B;
    cpu_->write_memory(linear(0) + 0x10000, &beyond_the_segment, 1);

    const RunResult result = run();

    if (GetParam().enforces_segment_limit) {
        EXPECT_TRUE(failed(result)) << result.detail;
        EXPECT_TRUE(events_.interrupts.empty());
    } else {
        ASSERT_EQ(result.end, RunEnd::STOPPED) << result.detail;
        EXPECT_EQ(cpu_->read(Register16::AX) & 0xFF, beyond_the_segment);
    }
}

// The fault ends the instruction at the faulting step: libx86emu alone would carry a REP with a
// 32-bit count on for four thousand million steps.
TEST_P(EmulatedCpuTest, AStringInstructionRunningPastTheSegmentLimit)
{
    load({
        0x66, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF,  // mov ecx, 0FFFFFFFFh
        0x66, 0x31, 0xFF,                    // xor edi, edi
        0xB0, 0x55,                          // mov al, 55h
        0x67, 0xF3, 0xAA,                    // a32 rep stosb    ; ES:EDI
        0xCD, 0x21,                          // int 21h
    });
    constexpr uint16_t DATA_SEGMENT = 0x2000;
    cpu_->write(Register16::ES, DATA_SEGMENT);
    const uint8_t beyond_the_segment = 0x6B;
    cpu_->write_memory(uint32_t{DATA_SEGMENT} * 16 + 0x10000, &beyond_the_segment, 1);

    const RunResult result = run();

    if (GetParam().enforces_segment_limit) {
        EXPECT_TRUE(failed(result)) << result.detail;
        EXPECT_EQ(events_.exceptions, std::vector<uint8_t>{0x0D});
        uint8_t last = 0;
        uint8_t past = 0;
        cpu_->read_memory(uint32_t{DATA_SEGMENT} * 16 + 0xFFFF, &last, 1);
        cpu_->read_memory(uint32_t{DATA_SEGMENT} * 16 + 0x10000, &past, 1);
        EXPECT_EQ(last, 0x55) << "every step up to the limit is made";
        EXPECT_EQ(past, beyond_the_segment) << "the faulting step is not";
    }

    events_.clear();
    load({
        0xCD, 0x21,  // int 21h
    });
    EXPECT_EQ(run().end, RunEnd::STOPPED) << "the fault is forgotten by the next run";
    EXPECT_TRUE(events_.exceptions.empty());
}

TEST_P(EmulatedCpuTest, HostAccessPastTheFirstMegabyteIsRefused)
{
    const uint8_t two[2] = {1, 2};
    uint8_t back[2] = {};
    EXPECT_ANY_THROW(cpu_->write_memory(MEMORY_SIZE - 1, two, 2));
    EXPECT_ANY_THROW(cpu_->read_memory(MEMORY_SIZE - 1, back, 2));
    cpu_->write_memory(MEMORY_SIZE - 2, two, 2);
    cpu_->read_memory(MEMORY_SIZE - 2, back, 2);
    EXPECT_EQ(back[1], 2);
}

std::string backend_name(const testing::TestParamInfo<CpuBackend>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Backends, EmulatedCpuTest, testing::ValuesIn(CPU_BACKENDS), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, EmulatedCpuFaultTest, testing::ValuesIn(CPU_BACKENDS), backend_name);

}  // namespace
}  // namespace dos_harness
