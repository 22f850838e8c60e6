/*
 * Runs 16-bit x86 code on a Unicorn engine behind the EmulatedCpu interface. The constructor opens
 * the engine, maps memory from address 0 and installs hooks that receive the object as user data.
 * During run() these static hooks forward port accesses and interrupts to the caller's CpuEvents,
 * whose handlers can end the run through stop(). Library errors elsewhere become exceptions
 * through check(), while an error from emulation itself is returned as a FAULT result.
 */
#include <unicorn/unicorn.h>

#include <stdexcept>

#include "tests/dos/emulated_cpu.h"

namespace dos_harness {
namespace {

void check(uc_err error, const char* what)
{
    if (error != UC_ERR_OK)
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(error));
}

int unicorn_register(Register16 which)
{
    switch (which) {
    case Register16::AX: return UC_X86_REG_AX;
    case Register16::BX: return UC_X86_REG_BX;
    case Register16::CX: return UC_X86_REG_CX;
    case Register16::DX: return UC_X86_REG_DX;
    case Register16::SI: return UC_X86_REG_SI;
    case Register16::DI: return UC_X86_REG_DI;
    case Register16::BP: return UC_X86_REG_BP;
    case Register16::SP: return UC_X86_REG_SP;
    case Register16::CS: return UC_X86_REG_CS;
    case Register16::DS: return UC_X86_REG_DS;
    case Register16::ES: return UC_X86_REG_ES;
    case Register16::SS: return UC_X86_REG_SS;
    case Register16::IP: return UC_X86_REG_IP;
    }
    // Reached only by a value outside the cases above, as the switch has no default.
    return UC_X86_REG_INVALID;
}

class UnicornCpu final : public EmulatedCpu {
public:
    UnicornCpu()
    {
        check(uc_open(UC_ARCH_X86, UC_MODE_16, &engine_), "open");
        check(uc_mem_map(engine_, 0, MEMORY_SIZE, UC_PROT_ALL), "map memory");
        // A begin address of 1 above an end of 0 is Unicorn's way to hook the whole address space;
        // the same pair is used for the other hooks.
        check(uc_hook_add(engine_, &in_hook_, UC_HOOK_INSN, reinterpret_cast<void*>(&on_in), this, 1, 0,
                          UC_X86_INS_IN), "hook IN");
        check(uc_hook_add(engine_, &out_hook_, UC_HOOK_INSN, reinterpret_cast<void*>(&on_out), this, 1, 0,
                          UC_X86_INS_OUT), "hook OUT");
        check(uc_hook_add(engine_, &interrupt_hook_, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this,
                          1, 0), "hook interrupts");
    }

    ~UnicornCpu() override { uc_close(engine_); }

    const char* name() const override { return "unicorn"; }

    void write_memory(uint32_t address, const uint8_t* bytes, size_t count) override
    {
        check(uc_mem_write(engine_, address, bytes, count), "write memory");
        // Code translated from the old bytes would otherwise run again: a new program loaded
        // over the last one must not execute the last one.
        check(uc_ctl_remove_cache(engine_, address, address + count), "drop translated code");
    }

    void read_memory(uint32_t address, uint8_t* bytes, size_t count) override
    {
        check(uc_mem_read(engine_, address, bytes, count), "read memory");
    }

    void reset_registers() override
    {
        // The 32-bit names are used so that the upper halves are cleared too; read() and write()
        // reach only the 16-bit registers and would leave them stale.
        static const int general[] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                                      UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP};
        for (int reg : general) {
            uint32_t zero = 0;
            check(uc_reg_write(engine_, reg, &zero), "reset register");
        }
        for (int reg : {UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_FS, UC_X86_REG_GS,
                        UC_X86_REG_IP}) {
            // These registers are written as 16 bits, so the buffer is narrower than the one
            // above.
            uint16_t zero = 0;
            check(uc_reg_write(engine_, reg, &zero), "reset segment");
        }
        // Bit 1 of EFLAGS is always set on x86. Everything else starts clear, including carry,
        // direction and interrupt enable.
        uint32_t flags = 0x0002;
        check(uc_reg_write(engine_, UC_X86_REG_EFLAGS, &flags), "reset flags");
    }

    uint16_t read(Register16 which) override
    {
        uint16_t value = 0;
        check(uc_reg_read(engine_, unicorn_register(which), &value), "read register");
        return value;
    }

    void write(Register16 which, uint16_t value) override
    {
        check(uc_reg_write(engine_, unicorn_register(which), &value), "write register");
    }

    void set_carry(bool carry) override
    {
        uint32_t flags = 0;
        check(uc_reg_read(engine_, UC_X86_REG_EFLAGS, &flags), "read flags");
        // Carry is bit 0, and the other flags must survive: 0x0246 becomes 0x0247 when set, and
        // 0x0247 goes back to 0x0246 when cleared.
        flags = carry ? flags | 1u : flags & ~1u;
        check(uc_reg_write(engine_, UC_X86_REG_EFLAGS, &flags), "write flags");
    }

    RunResult run(uint16_t cs, uint16_t ip, CpuEvents& events, const RunLimits& limits) override
    {
        events_ = &events;
        stopped_ = false;
        // Reset per run, so the count of a finished run stays readable until the next one starts.
        instructions_ = 0;
        // CS has to be set before the start: Unicorn takes a linear address and derives IP by
        // subtracting CS * 16. With cs 0x0100 and ip 0x0020, start is 0x1020 and IP becomes
        // 0x0020.
        write(Register16::CS, cs);
        const uint64_t start = static_cast<uint64_t>(cs) * 16 + ip;
        // An end address that is never reached: the run ends by stop(), a fault or the limit.
        const uc_err error = uc_emu_start(engine_, start, MEMORY_SIZE + 0x10000, 0, limits.instruction_limit);
        events_ = nullptr;
        // Tested before stopped_, so an engine error is reported as a fault even if a handler also
        // asked to stop.
        if (error != UC_ERR_OK)
            return {RunEnd::FAULT, uc_strerror(error)};
        // Unicorn returns UC_ERR_OK both after a stop and when the instruction limit runs out; the
        // flag tells the two apart.
        if (!stopped_)
            return {RunEnd::LIMIT, "the program neither exited nor faulted"};
        return {RunEnd::STOPPED, ""};
    }

    void stop() override
    {
        stopped_ = true;
        uc_emu_stop(engine_);
    }

    void count_instructions(bool enabled) override
    {
        // Acts only on a change of state: a second hook would count each instruction twice. The
        // hook costs a call per instruction, so it is installed on request, and without it the
        // count stays 0.
        if (enabled && !counting_) {
            check(uc_hook_add(engine_, &code_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, 1, 0),
                  "hook code");
        } else if (!enabled && counting_) {
            check(uc_hook_del(engine_, code_hook_), "unhook code");
        }
        counting_ = enabled;
    }

    uint64_t instructions_executed() override { return instructions_; }

private:
    static uint32_t on_in(uc_engine*, uint32_t port, int size, void* self)
    {
        auto* cpu = static_cast<UnicornCpu*>(self);
        const uint32_t value = cpu->events_->port_in(static_cast<uint16_t>(port), static_cast<unsigned>(size));
        // Cuts the handler's answer to the width of the access: 0x1234 becomes 0x34 for a one-byte
        // IN.
        return size == 1 ? value & 0xFF : size == 2 ? value & 0xFFFF : value;
    }

    static void on_out(uc_engine*, uint32_t port, int size, uint32_t value, void* self)
    {
        auto* cpu = static_cast<UnicornCpu*>(self);
        cpu->events_->port_out(static_cast<uint16_t>(port), static_cast<unsigned>(size), value);
    }

    // Unicorn delivers INT n here with IP past the instruction, and processor exceptions with IP
    // at the faulting one. The program raises only INT 15h and INT 21h; anything else is taken as
    // an exception, which the session fails.
    static void on_interrupt(uc_engine*, uint32_t number, void* self)
    {
        auto* cpu = static_cast<UnicornCpu*>(self);
        const auto n = static_cast<uint8_t>(number);
        if (n == 0x15 || n == 0x21)
            cpu->events_->software_interrupt(n);
        else
            cpu->events_->exception(n);
    }

    static void on_code(uc_engine*, uint64_t, uint32_t, void* self)
    {
        // Unicorn calls this before the instruction executes, so one that then faults or stops the
        // run is included.
        ++static_cast<UnicornCpu*>(self)->instructions_;
    }

    uc_engine* engine_ = nullptr;
    uc_hook in_hook_ = 0;
    uc_hook out_hook_ = 0;
    uc_hook interrupt_hook_ = 0;
    uc_hook code_hook_ = 0;
    // Borrowed from run()'s caller and cleared when emulation returns; the hooks use it unchecked
    // because they fire only while the engine runs.
    CpuEvents* events_ = nullptr;
    bool stopped_ = false;
    bool counting_ = false;
    uint64_t instructions_ = 0;
};

}  // namespace

// Throws std::runtime_error if the engine cannot be opened, mapped or hooked, so a returned
// pointer holds a usable engine.
std::unique_ptr<EmulatedCpu> make_unicorn_cpu()
{
    return std::make_unique<UnicornCpu>();
}

}  // namespace dos_harness
