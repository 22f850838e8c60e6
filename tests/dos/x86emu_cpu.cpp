#include <x86emu.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tests/dos/emulated_cpu.h"

// x86emu.h defines these as macros for its own use; they would rename the standard types here.
#undef u8
#undef u16
#undef u32
#undef u64
#undef s8
#undef s16
#undef s32
#undef s64

namespace dos_harness {
namespace {

// The interrupt numbers the program raises on purpose: the BIOS wait and DOS.
constexpr uint8_t BIOS_SYSTEM_SERVICES = 0x15;
constexpr uint8_t DOS_FUNCTION_CALL = 0x21;

unsigned access_bytes(unsigned type)
{
    switch (type & 0xFF) {
    case X86EMU_MEMIO_16: return 2;
    case X86EMU_MEMIO_32: return 4;
    default: return 1;  // X86EMU_MEMIO_8 and X86EMU_MEMIO_8_NOPERM
    }
}

constexpr uint8_t PUSHF_OPCODE = 0x9C;

// The flags PUSHF shows in real mode from a 386 on: carry, parity, adjust, zero, sign, trap,
// interrupt, direction, overflow, the I/O privilege level and nested task (bits 12-14), and the
// alignment check and ID flags of later processors. Bit 15 reads 0, bit 1 reads 1.
constexpr uint32_t REAL_MODE_FLAGS = 0x00247FD5;

bool is_prefix(uint8_t byte)
{
    switch (byte) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0x66: case 0x67:
    case 0xF0: case 0xF2: case 0xF3:
        return true;
    default:
        return false;
    }
}

// The library's PUSHF keeps only the arithmetic and control flags, so the IOPL and NT bits that
// POPF stored read back as 0: the program's start-up code would take the processor for a 286
// and refuse to run. When the write is the one a PUSHF makes, the flags a 386 pushes replace it.
uint32_t as_a_386_pushes(const x86emu_regs_t& r, uint32_t address, uint32_t value)
{
    const unsigned length = r.instr_len;
    if (length == 0 || length > sizeof r.instr_buf || r.instr_buf[length - 1] != PUSHF_OPCODE)
        return value;
    for (unsigned i = 0; i + 1 < length; ++i) {
        if (!is_prefix(r.instr_buf[i]))
            return value;
    }
    if (address != r.R_SS_BASE + r.R_SP)
        return value;
    return (r.R_EFLG & REAL_MODE_FLAGS) | F_ALWAYS_ON;
}

const char* exception_name(uint8_t number)
{
    switch (number) {
    case 0x00: return "divide error";
    case 0x06: return "invalid opcode";
    case 0x0D: return "general protection fault";
    default: return "processor exception";
    }
}

class X86emuCpu final : public EmulatedCpu {
public:
    X86emuCpu() : memory_(MEMORY_SIZE)
    {
        // No I/O permission at all: the library can never reach a host port, and every IN and OUT
        // comes to on_memory_or_port instead.
        emulator_ = x86emu_new(0, 0);
        if (emulator_ == nullptr)
            throw std::runtime_error("x86emu: cannot create the emulator");
        emulator_->_private = this;
        // The emulator's memory is this flat megabyte, readable, writable and executable
        // throughout: cheaper per access than the library's paged memory with its access records.
        x86emu_set_memio_handler(emulator_, &on_memory_or_port);
        x86emu_set_intr_handler(emulator_, &on_interrupt);
        // No log buffer is ever set, so the library traces nothing.
        emulator_->log.trace = 0;
        reset_registers();
    }

    ~X86emuCpu() override { x86emu_done(emulator_); }

    X86emuCpu(const X86emuCpu&) = delete;
    X86emuCpu& operator=(const X86emuCpu&) = delete;

    const char* name() const override { return "x86emu"; }

    void write_memory(uint32_t address, const uint8_t* bytes, size_t count) override
    {
        check_range(address, count);
        std::memcpy(memory_.data() + address, bytes, count);
    }

    void read_memory(uint32_t address, uint8_t* bytes, size_t count) override
    {
        check_range(address, count);
        std::memcpy(bytes, memory_.data() + address, count);
    }

    void reset_registers() override
    {
        // The library's reset clears every register and sets real-mode segment limits and rights;
        // it starts at F000:FFF0, which the segments and IP below replace.
        x86emu_reset(emulator_);
        for (sel_t& segment : emulator_->x86.seg)
            x86emu_set_seg_register(emulator_, &segment, 0);
        emulator_->x86.R_EIP = 0;
        emulator_->x86.R_EFLG = F_ALWAYS_ON;
    }

    uint16_t read(Register16 which) override
    {
        x86emu_regs_t& r = emulator_->x86;
        switch (which) {
        case Register16::AX: return r.R_AX;
        case Register16::BX: return r.R_BX;
        case Register16::CX: return r.R_CX;
        case Register16::DX: return r.R_DX;
        case Register16::SI: return r.R_SI;
        case Register16::DI: return r.R_DI;
        case Register16::BP: return r.R_BP;
        case Register16::SP: return r.R_SP;
        case Register16::CS: return r.R_CS;
        case Register16::DS: return r.R_DS;
        case Register16::ES: return r.R_ES;
        case Register16::SS: return r.R_SS;
        case Register16::IP: return r.R_IP;
        }
        return 0;
    }

    void write(Register16 which, uint16_t value) override
    {
        x86emu_regs_t& r = emulator_->x86;
        switch (which) {
        case Register16::AX: r.R_AX = value; break;
        case Register16::BX: r.R_BX = value; break;
        case Register16::CX: r.R_CX = value; break;
        case Register16::DX: r.R_DX = value; break;
        case Register16::SI: r.R_SI = value; break;
        case Register16::DI: r.R_DI = value; break;
        case Register16::BP: r.R_BP = value; break;
        case Register16::SP: r.R_SP = value; break;
        // A segment register's base is what addresses memory: the library's setter keeps both.
        case Register16::CS: x86emu_set_seg_register(emulator_, r.R_CS_SEL, value); break;
        case Register16::DS: x86emu_set_seg_register(emulator_, r.R_DS_SEL, value); break;
        case Register16::ES: x86emu_set_seg_register(emulator_, r.R_ES_SEL, value); break;
        case Register16::SS: x86emu_set_seg_register(emulator_, r.R_SS_SEL, value); break;
        // Real mode has no use for the high half of EIP.
        case Register16::IP: r.R_EIP = value; break;
        }
    }

    void set_carry(bool carry) override
    {
        uint32_t& flags = emulator_->x86.R_EFLG;
        flags = carry ? flags | F_CF : flags & ~uint32_t{F_CF};
    }

    RunResult run(uint16_t cs, uint16_t ip, CpuEvents& events, const RunLimits& limits) override
    {
        events_ = &events;
        stopped_ = false;
        fault_.clear();
        write(Register16::CS, cs);
        write(Register16::IP, ip);
        // The library counts executed instructions in its time stamp counter and ends the run
        // when it reaches max_instr.
        emulator_->x86.R_TSC = 0;
        emulator_->max_instr = limits.instruction_limit;
        const unsigned reason = execute();
        events_ = nullptr;
        if (!fault_.empty())
            return {RunEnd::FAULT, fault_};
        if (reason & X86EMU_RUN_NO_EXEC)
            return {RunEnd::FAULT, "x86emu: no instruction could be fetched at " + address_text()};
        if (stopped_)
            return {RunEnd::STOPPED, ""};
        if (reason & X86EMU_RUN_MAX_INSTR)
            return {RunEnd::LIMIT, "the program neither exited nor faulted"};
        // The library ends the run on hlt too; with nothing to wake it the processor would wait
        // there for ever, so the program hung.
        return {RunEnd::LIMIT, "the processor halted at " + address_text() + " without the program exiting"};
    }

    void stop() override
    {
        stopped_ = true;
        x86emu_stop(emulator_);
    }

    // The library counts every instruction anyway, at no cost.
    void count_instructions(bool) override {}

    uint64_t instructions_executed() override { return emulator_->x86.R_TSC; }

private:
    static X86emuCpu& self(x86emu_t* emulator) { return *static_cast<X86emuCpu*>(emulator->_private); }

    // The library's run, or 0 when a fault abandoned it in the middle of an instruction.
    unsigned execute()
    {
        if (setjmp(abandon_) != 0) {
            // The fault raised in the abandoned instruction is reported already; it must not
            // come again at the end of the next run's first instruction.
            emulator_->x86.intr_type = 0;
            return 0;
        }
        return x86emu_run(emulator_, X86EMU_RUN_MAX_INSTR);
    }

    // The library finishes an instruction even after it faulted: a REP string instruction with a
    // 32-bit count would go on for up to four thousand million steps past the fault. A processor
    // stops at the faulting access, and so does this run: back to execute(), where nothing but the
    // library's own C frames lie in between.
    [[noreturn]] void abandon() { std::longjmp(abandon_, 1); }

    static void check_range(uint32_t address, size_t count)
    {
        if (address > MEMORY_SIZE || count > MEMORY_SIZE - address)
            throw std::out_of_range("x86emu: memory access past the first megabyte");
    }

    // Every instruction fetch, data access, IN and OUT of the emulated program comes here.
    static unsigned on_memory_or_port(x86emu_t* emulator, uint32_t address, uint32_t* value, unsigned type)
    {
        X86emuCpu& cpu = self(emulator);
        // An access after the instruction raised a fault (an offset past the segment limit, an
        // invalid opcode) is one the processor never makes.
        if (emulator->x86.intr_type & INTR_MODE_RESTART) {
            cpu.report_exception(emulator->x86.intr_nr, emulator->x86.intr_type);
            cpu.abandon();
        }
        const unsigned bytes = access_bytes(type);
        switch (type & ~0xFFu) {
        case X86EMU_MEMIO_X:
        case X86EMU_MEMIO_R:
            if (address > MEMORY_SIZE - bytes) {
                cpu.fail_access("read", address);
                cpu.abandon();
            }
            *value = 0;
            std::memcpy(value, cpu.memory_.data() + address, bytes);
            return 0;
        case X86EMU_MEMIO_W: {
            if (address > MEMORY_SIZE - bytes) {
                cpu.fail_access("write", address);
                cpu.abandon();
            }
            const uint32_t stored = bytes == 1 ? *value : as_a_386_pushes(emulator->x86, address, *value);
            std::memcpy(cpu.memory_.data() + address, &stored, bytes);
            return 0;
        }
        case X86EMU_MEMIO_I: {
            const uint32_t in = cpu.events_->port_in(static_cast<uint16_t>(address), bytes);
            *value = bytes == 1 ? in & 0xFF : bytes == 2 ? in & 0xFFFF : in;
            return 0;
        }
        case X86EMU_MEMIO_O:
            cpu.events_->port_out(static_cast<uint16_t>(address), bytes,
                                  bytes == 1 ? *value & 0xFF : bytes == 2 ? *value & 0xFFFF : *value);
            return 0;
        default:
            return 1;
        }
    }

    // INT n arrives as INTR_TYPE_SOFT with IP past the instruction. Processor exceptions carry
    // INTR_MODE_RESTART (divide error as a soft interrupt 0, invalid opcode and general protection
    // as INTR_TYPE_FAULT) and come at the end of the instruction unless an access abandoned it
    // first. Returning nonzero tells the library the interrupt was handled: nothing is pushed, no
    // vector is read.
    static int on_interrupt(x86emu_t* emulator, uint8_t number, unsigned type)
    {
        X86emuCpu& cpu = self(emulator);
        if (type == INTR_TYPE_SOFT && (number == BIOS_SYSTEM_SERVICES || number == DOS_FUNCTION_CALL))
            cpu.events_->software_interrupt(number);
        else
            cpu.report_exception(number, type);
        return 1;
    }

    void report_exception(uint8_t number, unsigned type)
    {
        x86emu_regs_t& r = emulator_->x86;
        if (type & INTR_MODE_RESTART) {
            // As a processor reports it: at the instruction that faulted.
            if (r.R_CS != r.saved_cs)
                x86emu_set_seg_register(emulator_, r.R_CS_SEL, r.saved_cs);
            r.R_EIP = r.saved_eip;
        }
        char text[96];
        if (type & INTR_MODE_RESTART)
            std::snprintf(text, sizeof text, "x86emu: %s (exception %u) at %s", exception_name(number),
                          unsigned{number}, address_text().c_str());
        else
            std::snprintf(text, sizeof text, "x86emu: unexpected INT %02Xh at %s", unsigned{number},
                          address_text().c_str());
        fail(text);
        events_->exception(number);
    }

    void fail_access(const char* what, uint32_t address)
    {
        char text[96];
        std::snprintf(text, sizeof text, "x86emu: %s at linear address %08X, past the first megabyte, at %s", what,
                      unsigned{address}, address_text().c_str());
        fail(text);
    }

    // The first fault of a run is the one reported; the run ends with the current instruction.
    void fail(const char* text)
    {
        if (fault_.empty())
            fault_ = text;
        x86emu_stop(emulator_);
    }

    // Where the current instruction starts: the library keeps it while the instruction runs.
    std::string address_text() const
    {
        char text[16];
        std::snprintf(text, sizeof text, "%04X:%04X", unsigned{emulator_->x86.saved_cs},
                      unsigned{emulator_->x86.saved_eip & 0xFFFF});
        return text;
    }

    x86emu_t* emulator_ = nullptr;
    std::vector<uint8_t> memory_;
    CpuEvents* events_ = nullptr;
    bool stopped_ = false;
    std::string fault_;
    std::jmp_buf abandon_{};
};

}  // namespace

std::unique_ptr<EmulatedCpu> make_x86emu_cpu()
{
    return std::make_unique<X86emuCpu>();
}

}  // namespace dos_harness
