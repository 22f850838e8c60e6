#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

// A real-mode x86 processor with one megabyte of memory, for running VOLTENA.COM under test.
// Two emulators stand behind it: Unicorn, fast, and libx86emu, which faults as a real processor
// does on an offset past the end of a 64 KiB segment. The DOS session drives either one.
namespace dos_harness {

inline constexpr uint32_t MEMORY_SIZE = 0x100000;

enum class Register16 { AX, BX, CX, DX, SI, DI, BP, SP, CS, DS, ES, SS, IP };

// What the processor hands to the session while it runs.
class CpuEvents {
public:
    virtual ~CpuEvents() = default;
    virtual uint32_t port_in(uint16_t port, unsigned size) = 0;
    virtual void port_out(uint16_t port, unsigned size, uint32_t value) = 0;
    // An INT n instruction, with IP already past it and nothing pushed; the session answers it
    // by changing registers, as the DOS or BIOS handler would.
    virtual void software_interrupt(uint8_t number) = 0;
    // A processor exception (divide error, general protection, invalid opcode...).
    virtual void exception(uint8_t number) = 0;
};

struct RunLimits {
    uint64_t instruction_limit;  // a run that executes more has hung
};

enum class RunEnd { STOPPED, FAULT, LIMIT };

struct RunResult {
    RunEnd end;
    std::string detail;  // for a fault: what the emulator reported
};

class EmulatedCpu {
public:
    virtual ~EmulatedCpu() = default;
    virtual const char* name() const = 0;

    virtual void write_memory(uint32_t address, const uint8_t* bytes, size_t count) = 0;
    virtual void read_memory(uint32_t address, uint8_t* bytes, size_t count) = 0;

    // Every register to 0, the high halves of the 32-bit ones included; flags to their reset value.
    virtual void reset_registers() = 0;
    virtual uint16_t read(Register16 which) = 0;
    virtual void write(Register16 which, uint16_t value) = 0;
    virtual void set_carry(bool carry) = 0;

    // Runs from cs:ip until stop() is called from an event, a fault, or the limit. After a run
    // that faulted or was stopped in an exception, the processor's state is not to be trusted:
    // a new one runs the next program.
    virtual RunResult run(uint16_t cs, uint16_t ip, CpuEvents& events, const RunLimits& limits) = 0;
    virtual void stop() = 0;

    // Instructions executed in the current run, where the emulator counts them (for measuring);
    // counting may slow the emulator down.
    virtual void count_instructions(bool enabled) = 0;
    virtual uint64_t instructions_executed() = 0;
};

std::unique_ptr<EmulatedCpu> make_unicorn_cpu();
std::unique_ptr<EmulatedCpu> make_x86emu_cpu();

// The two emulators, for tests that run the same cases on each.
struct CpuBackend {
    const char* name;
    std::unique_ptr<EmulatedCpu> (*make)();
    bool enforces_segment_limit;
};
inline const CpuBackend CPU_BACKENDS[] = {{"unicorn", &make_unicorn_cpu, false}, {"x86emu", &make_x86emu_cpu, true}};

// Test names and failure messages name the emulator.
inline void PrintTo(const CpuBackend& backend, std::ostream* stream)
{
    *stream << backend.name;
}

}  // namespace dos_harness
