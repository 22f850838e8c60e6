/*
 * Runs one .COM program on an emulated processor as DOS would start it, and reports what it
 * printed, wrote and did wrong. The loading step lays out the interrupt table, BIOS data,
 * environment, prefix and image in a buffer, copies it into the processor, and keeps the buffer as
 * the reference for a comparison at the end. While the program runs, control comes back through
 * the processor's event callbacks, which answer port accesses and DOS calls from the job's
 * description. A run ends at the exit call, at a broken rule, at a processor fault or at the
 * instruction limit, and the first failure recorded is the one reported.
 */
#include "tests/dos/dos_session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "platform/host/virtual_machine.h"
#include "tests/dos/port_sequence.h"

namespace dos_harness {
namespace {

constexpr uint16_t ENVIRONMENT_SEGMENT = 0x0800;
constexpr uint16_t PROGRAM_SEGMENT = 0x1000;
constexpr uint32_t PROGRAM_BASE = PROGRAM_SEGMENT * 16u;
constexpr uint32_t IMAGE_START = PROGRAM_BASE + 0x100;  // the program's own memory begins here
// One past the last byte of the 64 KiB segment, 0x20000, so a buffer may end exactly here.
constexpr uint32_t PROGRAM_END = PROGRAM_BASE + 0x10000;
constexpr uint16_t FILE_HANDLE = 5;
constexpr uint8_t MEMORY_FILL = 0xF4;  // hlt, wherever control might stray

// DOS error codes the session answers with.
constexpr uint16_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint16_t ERROR_INVALID_HANDLE = 6;
constexpr uint16_t ERROR_INVALID_FUNCTION = 1;
constexpr uint16_t ERROR_SEEK = 0x19;

// Pads with zeros to the given number of digits but never cuts: hex(0x84, 5) gives 00084.
std::string hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// Compares without regard to case, as DOS does with file names. The sizes are compared first
// because std::equal would otherwise read past a shorter b; the casts keep toupper from being
// given a negative char.
bool same_name(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// The state of a single program run. It holds references to the processor, job and outcome, so all
// three must outlive it, and load() must come before run().
class Session final : public CpuEvents {
public:
    // The virtual machine gets the address of outcome.printer and appends to it through
    // collect_printer_bytes, so the outcome must not move during the run.
    Session(EmulatedCpu& cpu, const DosJob& job, DosOutcome& outcome, bool measure)
        : cpu_(cpu),
          job_(job),
          outcome_(outcome),
          measure_(measure),
          machine_(std::make_unique<VirtualMachine>(&collect_printer_bytes, &outcome.printer)),
          // The port the program must find: the BIOS's record, or 0x3BC without one.
          sequence_(job.program_path.find("VOLTENAX") != std::string::npos ? Machine::DOSV : Machine::PC98,
                    job.bios_parallel_port != 0 ? job.bios_parallel_port : 0x3BC)
    {
    }

    void load(const std::vector<uint8_t>& image)
    {
        // Allows 0xFE00 bytes: the 64 KiB segment less the prefix and less 256 bytes kept free at
        // its top.
        if (image.size() > PROGRAM_END - IMAGE_START - 0x100)
            throw std::runtime_error("the program image does not fit a .COM segment");
        memory_.assign(MEMORY_SIZE, MEMORY_FILL);
        // Interrupt table: every vector somewhere in the BIOS; BIOS data area: LPT1's address.
        for (uint32_t vector = 0; vector < 256; ++vector) {
            // Each entry is an offset and then a segment, low byte first. Vector 0x21, stored at
            // 0x84, points to F000:0084.
            memory_[vector * 4 + 0] = static_cast<uint8_t>(vector * 4);
            memory_[vector * 4 + 1] = 0;
            memory_[vector * 4 + 2] = 0x00;
            memory_[vector * 4 + 3] = 0xF0;
        }
        std::fill(memory_.begin() + 0x400, memory_.begin() + 0x500, 0);
        // The word for the first parallel port, low byte first: 0x378 is stored as 78 03, and zero
        // means that no port is recorded.
        memory_[0x408] = static_cast<uint8_t>(job_.bios_parallel_port);
        memory_[0x409] = static_cast<uint8_t>(job_.bios_parallel_port >> 8);
        write_environment();
        write_program_segment_prefix();
        std::copy(image.begin(), image.end(), memory_.begin() + IMAGE_START);
        // DOS pushes a zero word, so that a RET from the program's top reaches INT 20h at PSP:0.
        memory_[PROGRAM_BASE + job_.initial_sp] = 0;
        memory_[PROGRAM_BASE + job_.initial_sp + 1u] = 0;
        // From here on memory_ must stay unchanged: the final comparison takes any difference from
        // it as a write by the program.
        cpu_.write_memory(0, memory_.data(), memory_.size());
    }

    void run()
    {
        cpu_.reset_registers();
        // A .COM program starts with all its segment registers on its prefix; CS gets the same
        // value through the call to run below.
        for (Register16 segment : {Register16::DS, Register16::ES, Register16::SS})
            cpu_.write(segment, PROGRAM_SEGMENT);
        cpu_.write(Register16::SP, job_.initial_sp);
        cpu_.count_instructions(measure_);
        const RunResult result = cpu_.run(PROGRAM_SEGMENT, 0x100, *this, {job_.instruction_limit});
        if (result.end == RunEnd::FAULT)
            fail(std::string(cpu_.name()) + " fault: " + result.detail);
        else if (result.end == RunEnd::LIMIT && outcome_.failure.empty())
            fail("the program did not exit within " + std::to_string(job_.instruction_limit) + " instructions");
        if (measure_)
            outcome_.instructions = cpu_.instructions_executed();
        // Printer bytes still buffered in the machine have to be handed over before the outcome is
        // complete.
        machine_->flush_printer();
        outcome_.handshake_violations = machine_->handshake_violations();
        sequence_.finish();
        outcome_.port_sequence_error = sequence_.error();
        outcome_.file_left_open = file_open_;
        // Comes last and records a breach only if no failure is set yet, so a fault or a forbidden
        // call keeps its own message.
        compare_memory_outside_the_program();
    }

    uint32_t port_in(uint16_t port, unsigned size) override
    {
        if (size != 1) {
            fail("a " + std::to_string(size * 8) + "-bit read of port " + hex(port, 4));
            return 0xFFFFFFFF;
        }
        const uint8_t value = machine_->read_port(port);
        sequence_.port_in(port, value);
        if (measure_) {
            // From a read that found the printer busy to the next port access is one turn of a
            // ready poll.
            const uint64_t now = cpu_.instructions_executed();
            // With busy reads at instructions 1000 and 1012 and a ready one at 1024, this adds 12
            // twice. What follows the ready read is not counted, because the flag is then false.
            if (last_read_was_busy_)
                outcome_.instructions_polling += now - last_busy_read_;
            last_read_was_busy_ = sequence_.reads_busy(port, value);
            last_busy_read_ = now;
        }
        return value;
    }

    void port_out(uint16_t port, unsigned size, uint32_t value) override
    {
        if (size != 1) {
            fail("a " + std::to_string(size * 8) + "-bit write to port " + hex(port, 4));
            return;
        }
        machine_->write_port(port, static_cast<uint8_t>(value));
        sequence_.port_out(port, static_cast<uint8_t>(value));
    }

    // Only INT 21h and the BIOS wait, INT 15h with AH=86h, are served. INT 20h is not, so a
    // program has to exit through function 4Ch.
    void software_interrupt(uint8_t number) override
    {
        if (number == 0x21)
            dos_function();
        else if (number == 0x15 && high(Register16::AX) == 0x86)
            bios_wait();
        else
            fail("INT " + hex(number, 2) + "h AH=" + hex(high(Register16::AX), 2) + "h, which the program must not use");
    }

    void exception(uint8_t number) override
    {
        // The message gives one number in both readings, since vector 16 may be a processor
        // exception or a program's own INT 10h.
        fail("processor exception " + std::to_string(number) + " or INT " + hex(number, 2) + "h at " +
             hex(cpu_.read(Register16::CS), 4) + ":" + hex(cpu_.read(Register16::IP), 4));
    }

private:
    static void collect_printer_bytes(const uint8_t* bytes, size_t count, void* context)
    {
        auto* printer = static_cast<std::vector<uint8_t>*>(context);
        printer->insert(printer->end(), bytes, bytes + count);
    }

    // Keeps the first message only, as later ones may just be consequences. It returns to its
    // caller, so a handler must itself return without serving the call any further.
    void fail(const std::string& what)
    {
        if (outcome_.failure.empty())
            outcome_.failure = what;
        cpu_.stop();
    }

    uint8_t high(Register16 which) { return static_cast<uint8_t>(cpu_.read(which) >> 8); }
    uint8_t low(Register16 which) { return static_cast<uint8_t>(cpu_.read(which)); }

    // Leaves AH and the carry flag alone, for the key functions answer in AL only.
    void set_al(uint8_t value)
    {
        cpu_.write(Register16::AX, static_cast<uint16_t>((cpu_.read(Register16::AX) & 0xFF00) | value));
    }

    void succeed(uint16_t ax)
    {
        cpu_.write(Register16::AX, ax);
        cpu_.set_carry(false);
    }

    // Reports an error the program is expected to handle, by carry set and a code in AX, and lets
    // it run on; fail() is for what it must never do.
    void refuse(uint16_t error)
    {
        cpu_.write(Register16::AX, error);
        cpu_.set_carry(true);
    }

    // DS:DX, count bytes, must lie in the program's own memory.
    bool buffer_in_program(uint32_t count, uint32_t& address)
    {
        // Segment times 16 plus offset: DS=1000h with DX=0050h gives 0x10050, inside the prefix
        // and therefore a failure. On false the run is already stopped and the caller must return.
        address = cpu_.read(Register16::DS) * 16u + cpu_.read(Register16::DX);
        if (address < IMAGE_START || address + count > PROGRAM_END) {
            fail("a DOS buffer at " + hex(address, 5) + " of " + std::to_string(count) +
                 " bytes, outside the program's memory");
            return false;
        }
        return true;
    }

    void dos_function()
    {
        const uint8_t function = high(Register16::AX);
        switch (function) {
        // The major version goes in AL and the minor in AH, so 5 in AX reads as DOS 5.0.
        case 0x30: succeed(job_.dos_major_version); cpu_.write(Register16::BX, 0); cpu_.write(Register16::CX, 0); return;
        case 0x40: write_handle(); return;
        case 0x3D: open_file(); return;
        case 0x3F: read_file(); return;
        case 0x42: seek_file(); return;
        case 0x3E: close_file(); return;
        case 0x0B: set_al(key_is_waiting() ? 0xFF : 0x00); return;
        case 0x07: read_key(); return;
        // The one ending that records no failure by itself; the checks after the run may still add
        // one.
        case 0x4C:
            outcome_.exit_status = low(Register16::AX);
            cpu_.stop();
            return;
        default:
            fail("INT 21h function " + hex(function, 2) + "h, which the program must not use");
        }
    }

    void write_handle()
    {
        const uint16_t handle = cpu_.read(Register16::BX);
        const uint16_t count = cpu_.read(Register16::CX);
        uint32_t address;
        if (!buffer_in_program(count, address))
            return;
        // Only standard output and standard error can be written; another handle, even that of the
        // open bitmap, gets a DOS error.
        std::string* stream = handle == 1 ? &outcome_.standard_output : handle == 2 ? &outcome_.standard_error : nullptr;
        if (stream == nullptr) {
            refuse(ERROR_INVALID_HANDLE);
            return;
        }
        std::string bytes(count, '\0');
        cpu_.read_memory(address, reinterpret_cast<uint8_t*>(bytes.data()), count);
        stream->append(bytes);
        succeed(count);
    }

    void open_file()
    {
        if (low(Register16::AX) != 0) {
            fail("the bitmap opened in access mode " + std::to_string(low(Register16::AX)) + ", not read-only");
            return;
        }
        uint32_t address;
        // Only the first byte can be checked here, as the name's length is unknown until its zero
        // is found.
        if (!buffer_in_program(1, address))
            return;
        std::string name;
        // The length of name doubles as the offset of the next byte. The loop ends at the
        // terminating zero, which is not stored, or at 128 characters if there is none.
        for (uint8_t c = 0; name.size() < 128; name.push_back(static_cast<char>(c))) {
            cpu_.read_memory(address + static_cast<uint32_t>(name.size()), &c, 1);
            if (c == 0)
                break;
        }
        // One handle value and one position serve the whole session, so two files cannot be open
        // together.
        if (file_open_) {
            fail("a second file opened while the first is open");
            return;
        }
        for (const DosFile& file : job_.files) {
            if (same_name(file.name, name)) {
                // Points into the job's own list, which outlives the session.
                file_ = &file;
                file_open_ = true;
                position_ = 0;
                succeed(FILE_HANDLE);
                return;
            }
        }
        refuse(ERROR_FILE_NOT_FOUND);
    }

    // On false the DOS error is already in the registers, so callers simply return.
    bool check_handle()
    {
        if (file_open_ && cpu_.read(Register16::BX) == FILE_HANDLE)
            return true;
        refuse(ERROR_INVALID_HANDLE);
        return false;
    }

    void read_file()
    {
        const uint16_t count = cpu_.read(Register16::CX);
        uint32_t address;
        if (!buffer_in_program(count, address) || !check_handle())
            return;
        const uint64_t size = file_->bytes.size();
        // A seek may leave the position past the end, where the subtraction would wrap round.
        // Reading there gives zero bytes without an error, which is how DOS signals the end of a
        // file.
        const uint64_t available = position_ < size ? size - position_ : 0;
        // With 100 bytes in the file, position 90 and a count of 16, 10 bytes arrive; the next
        // read gets 0.
        const auto arrived = static_cast<uint16_t>(std::min<uint64_t>(count, available));
        if (arrived != 0)
            cpu_.write_memory(address, file_->bytes.data() + position_, arrived);
        position_ += arrived;
        succeed(arrived);
    }

    void seek_file()
    {
        if (!check_handle())
            return;
        const uint8_t origin = low(Register16::AX);
        // CX holds the high half and DX the low. FFFF:FFF0 means 16 bytes back from the current
        // position or the end, but from the start of the file the same bits count as the unsigned
        // 0xFFFFFFF0.
        const auto distance = static_cast<int32_t>(static_cast<uint32_t>(cpu_.read(Register16::CX)) << 16 |
                                                   cpu_.read(Register16::DX));
        int64_t target;
        if (origin == 0)
            target = static_cast<uint32_t>(distance);
        else if (origin == 1)
            target = static_cast<int64_t>(position_) + distance;
        else if (origin == 2)
            target = static_cast<int64_t>(file_->bytes.size()) + distance;
        else {
            refuse(ERROR_INVALID_FUNCTION);
            return;
        }
        // The position has to fit DOS's 32 bits. A refused seek leaves the old one in force, while
        // a target past the end of the file is accepted.
        if (target < 0 || target > INT64_C(0xFFFFFFFF)) {
            refuse(ERROR_SEEK);
            return;
        }
        position_ = static_cast<uint64_t>(target);
        succeed(static_cast<uint16_t>(position_));
        // The new position is returned in DX:AX: 0x12345 gives DX=0001h and AX=2345h.
        cpu_.write(Register16::DX, static_cast<uint16_t>(position_ >> 16));
    }

    void close_file()
    {
        if (!check_handle())
            return;
        file_open_ = false;
        succeed(0);
    }

    bool key_is_waiting() const
    {
        // A key counts as typed once the printer has taken the given number of bytes, which ties
        // it to a point in the job and not to time. Keys are looked at strictly in list order, so
        // one that is not yet due holds back those behind it.
        return next_key_ < job_.keys.size() && machine_->bytes_taken() >= job_.keys[next_key_].after_printer_bytes;
    }

    void read_key()
    {
        if (!key_is_waiting()) {
            fail("a key read with no key waiting, which would wait for the user");
            return;
        }
        set_al(job_.keys[next_key_++].code);
    }

    void bios_wait()
    {
        // CX is the high half: 000Fh:4240h is 1,000,000 microseconds. Both the machine and the
        // sequence checker are told of the wait.
        const uint32_t microseconds = static_cast<uint32_t>(cpu_.read(Register16::CX)) << 16 | cpu_.read(Register16::DX);
        machine_->wait_us(microseconds);
        sequence_.bios_wait(microseconds);
        cpu_.set_carry(false);
        cpu_.write(Register16::AX, static_cast<uint16_t>(cpu_.read(Register16::AX) & 0x00FF));
    }

    void write_environment()
    {
        std::string block = "COMSPEC=C:\\COMMAND.COM";
        block.push_back('\0');
        block += "PATH=C:\\";
        block.push_back('\0');
        // A second zero ends the list of strings. From DOS 3.0 on, a word holding 1 and the
        // program's full path follow it, which is where a program finds its argument 0.
        block.push_back('\0');
        if (job_.dos_major_version >= 3) {
            block.push_back('\1');
            block.push_back('\0');
            block += job_.program_path;
            block.push_back('\0');
        }
        std::copy(block.begin(), block.end(), memory_.begin() + ENVIRONMENT_SEGMENT * 16u);
    }

    void write_program_segment_prefix()
    {
        uint8_t* psp = memory_.data() + PROGRAM_BASE;
        std::fill(psp, psp + 0x100, 0);
        psp[0x00] = 0xCD;  // INT 20h
        psp[0x01] = 0x20;
        psp[0x02] = 0x00;  // first segment past the program's memory: 0xA000
        psp[0x03] = 0xA0;
        psp[0x2C] = static_cast<uint8_t>(ENVIRONMENT_SEGMENT);
        psp[0x2D] = static_cast<uint8_t>(ENVIRONMENT_SEGMENT >> 8);
        std::fill(psp + 0x5D, psp + 0x68, ' ');  // the two file control blocks, unnamed
        std::fill(psp + 0x6D, psp + 0x78, ' ');
        // The text starts at 81h, so 126 characters put the closing carriage return at FFh, the
        // prefix's last byte. One more would push it into the image. The length byte at 80h does
        // not count the carriage return.
        if (job_.command_tail.size() > 126)
            throw std::runtime_error("a DOS command tail holds at most 126 characters");
        psp[0x80] = static_cast<uint8_t>(job_.command_tail.size());
        std::copy(job_.command_tail.begin(), job_.command_tail.end(), psp + 0x81);
        psp[0x81 + job_.command_tail.size()] = '\r';
    }

    // Everything outside the program's image, data and stack must be as it was loaded.
    void compare_memory_outside_the_program()
    {
        std::vector<uint8_t> after(MEMORY_SIZE);
        cpu_.read_memory(0, after.data(), after.size());
        const auto region = [](uint32_t address) {
            return address < 0x400 ? "the interrupt table"
                 : address < 0x500 ? "the BIOS data area"
                 : address >= PROGRAM_BASE && address < IMAGE_START ? "the program segment prefix"
                 : address >= ENVIRONMENT_SEGMENT * 16u && address < PROGRAM_BASE ? "the environment"
                                                                                   : "memory outside the program";
        };
        for (uint32_t address = 0; address < MEMORY_SIZE; ++address) {
            // Skips the segment the program may write to. The bounds are tested again below
            // because the jump may land at the end of memory.
            if (address == IMAGE_START)
                address = PROGRAM_END;
            if (address < MEMORY_SIZE && after[address] != memory_[address]) {
                if (outcome_.failure.empty())
                    outcome_.failure = std::string("a write into ") + region(address) + " at " + hex(address, 5);
                return;
            }
        }
    }

    EmulatedCpu& cpu_;
    const DosJob& job_;
    DosOutcome& outcome_;
    const bool measure_;
    std::unique_ptr<VirtualMachine> machine_;  // large: its printer buffer is 64 KiB
    PortSequence sequence_;
    // Memory as it was loaded, not as the program has since changed it.
    std::vector<uint8_t> memory_;
    // Meaningful only while file_open_ is true; closing does not reset it.
    const DosFile* file_ = nullptr;
    bool file_open_ = false;
    uint64_t position_ = 0;
    size_t next_key_ = 0;
    uint64_t last_busy_read_ = 0;
    bool last_read_was_busy_ = false;
};

}  // namespace

std::vector<uint8_t> voltena_com_image()
{
    // Binary mode keeps the image's bytes from being translated as text.
    std::ifstream file(VOLTENA_COM, std::ios::binary);
    if (!file)
        throw std::runtime_error(std::string("cannot read ") + VOLTENA_COM);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Each call builds a new session, so the processor can be reused: load() rewrites the emulated
// memory and run() resets the registers. An image or command tail that is too long throws before
// any instruction runs.
DosOutcome run_dos_program(EmulatedCpu& cpu, const std::vector<uint8_t>& image, const DosJob& job, bool measure)
{
    DosOutcome outcome;
    Session session(cpu, job, outcome, measure);
    session.load(image);
    session.run();
    return outcome;
}

}  // namespace dos_harness
