#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hardware/bios_data_area.h"
#include "hardware/pc98_printer_registers.h"
#include "hardware/pc_parallel_registers.h"

// A machine to print on where there is no printer port: an I/O space with the PC-98 printer
// interface and a PC/AT parallel port, a BIOS data area that records the parallel port, a virtual
// clock for the BIOS wait, and one virtual printer behind both interfaces.
//
// Each interface is timed by the delay its machine offers: the PC-98 interface by writes to the
// wait port, the PC/AT port by the BIOS wait. A routine that used the other machine's delay would
// get none on real hardware, and the printer here sees none either.
//
// The printer latches the data lines when they are written, takes a byte when a strobe that was
// asserted is released, and then reports busy for a few status reads, so ready polling really
// runs. It checks the handshake as a printer would: fresh data settled before the strobe, the
// strobe held long enough, the data left alone while strobed, and on the PC/AT port the data
// lines driven and the printer out of reset. Each breach is counted as a handshake violation.
//
// Taken bytes collect in a buffer that is handed to the byte sink whenever it fills, and when
// flush_printer is called. Everything on the path of a byte is inline and the state is small:
// the machine is part of the cost of every printed byte.
class VirtualMachine {
public:
    using ByteSink = void (*)(const uint8_t* bytes, size_t count, void* context);

    static constexpr uint16_t PARALLEL_PORT_BASE = 0x378;
    static constexpr int BUSY_STATUS_READS = 2;
    static constexpr size_t OUTPUT_BUFFER_SIZE = 64 * 1024;

    VirtualMachine(ByteSink sink, void* sink_context) : sink_(sink), sink_context_(sink_context) {}

    uint8_t read_port(uint16_t port)
    {
        if (port == PARALLEL_STATUS_PORT)
            return poll_printer_busy() ? PARALLEL_STATUS_BUSY : PARALLEL_STATUS_READY;
        if (port == pc98::STATUS_PORT)
            return poll_printer_busy() ? PC98_STATUS_BUSY : PC98_STATUS_READY;
        if (port == PARALLEL_DATA_PORT)
            return parallel_.data;
        if (port == PARALLEL_CONTROL_PORT)
            return parallel_control_;
        return UNMAPPED_PORT_VALUE;
    }

    void write_port(uint16_t port, uint8_t value)
    {
        if (port == PARALLEL_DATA_PORT)
            latch_data(parallel_, value, bios_wait_total_us_);
        else if (port == PARALLEL_CONTROL_PORT)
            write_parallel_control(value);
        else if (port == pc98::WAIT_PORT)
            ++wait_port_writes_;
        else if (port == pc98::DATA_PORT)
            latch_data(pc98_, value, wait_port_writes_);
        else if (port == pc98::CONTROL_PORT)
            write_pc98_control(value);
    }

    uint16_t read_bios_word(uint16_t segment, uint16_t offset) const
    {
        if (segment == bios::DATA_AREA_SEGMENT && offset == bios::FIRST_PARALLEL_PORT_OFFSET)
            return PARALLEL_PORT_BASE;
        return 0;
    }

    void wait_us(uint32_t microseconds)
    {
        bios_wait_total_us_ += microseconds;
    }

    // Hands the bytes taken so far to the sink.
    void flush_printer()
    {
        if (buffered_ == 0)
            return;
        bytes_flushed_ += buffered_;
        const size_t count = buffered_;
        buffered_ = 0;
        sink_(output_, count, sink_context_);
    }

    uint64_t bytes_taken() const { return bytes_flushed_ + buffered_; }
    uint64_t handshake_violations() const { return violations_; }
    uint64_t bios_wait_total_us() const { return bios_wait_total_us_; }

private:
    static constexpr uint16_t PARALLEL_DATA_PORT = PARALLEL_PORT_BASE + pc_parallel::DATA_PORT_OFFSET;
    static constexpr uint16_t PARALLEL_STATUS_PORT = PARALLEL_PORT_BASE + pc_parallel::STATUS_PORT_OFFSET;
    static constexpr uint16_t PARALLEL_CONTROL_PORT = PARALLEL_PORT_BASE + pc_parallel::CONTROL_PORT_OFFSET;
    static constexpr uint8_t UNMAPPED_PORT_VALUE = 0xFF;

    // PC-98 port B: the BUSY line is bit 2, the other bits are the machine's and read as 0 here.
    static constexpr uint8_t PC98_STATUS_READY = pc98::STATUS_PRINTER_READY;
    static constexpr uint8_t PC98_STATUS_BUSY = 0;
    // The status register's three low bits are not wired to the printer and read as 1.
    static constexpr uint8_t UNUSED_STATUS_BITS = 0x07;
    // PC/AT status, printer on line with paper: 0xDF = not busy, no acknowledge pulse, paper
    // present, selected, no error, and the three unused low bits reading 1. Busy: bit 7 clear.
    static constexpr uint8_t PARALLEL_STATUS_READY =
        pc_parallel::STATUS_NOT_BUSY | pc_parallel::STATUS_NACK | pc_parallel::STATUS_SELECTED |
        pc_parallel::STATUS_NERROR | UNUSED_STATUS_BITS;
    static constexpr uint8_t PARALLEL_STATUS_BUSY = PARALLEL_STATUS_READY & ~pc_parallel::STATUS_NOT_BUSY;

    // What the printer has seen of one interface since it last took a byte.
    enum class Phase : uint8_t { IDLE, DATA_LATCHED, STROBED };

    struct Interface {
        Phase phase;
        uint8_t data;
        uint64_t phase_start;  // in the interface's own delay: wait-port writes or microseconds
    };

    // A PC-98 printer needs the data steady for the interface's three wait-port writes, and the
    // strobe held as long; behind the PC/AT port it needs the routine's BIOS waits.
    static constexpr uint64_t PC98_MINIMUM_SETTLE_WAITS = pc98::DATA_SETTLE_WAITS;
    static constexpr uint64_t PC98_MINIMUM_STROBE_WAITS = pc98::STROBE_HOLD_WAITS;
    static constexpr uint64_t PARALLEL_MINIMUM_SETTLE_US = bios::STROBE_WAIT_US;
    static constexpr uint64_t PARALLEL_MINIMUM_STROBE_US = bios::STROBE_WAIT_US;

    bool poll_printer_busy()
    {
        if (busy_reads_left_ == 0)
            return false;
        --busy_reads_left_;
        return true;
    }

    void latch_data(Interface& interface, uint8_t value, uint64_t now)
    {
        interface.data = value;
        if (interface.phase == Phase::STROBED) {
            ++violations_;  // data changed while the printer reads it; the strobe still ends
            return;
        }
        interface.phase = Phase::DATA_LATCHED;
        interface.phase_start = now;
    }

    void assert_strobe(Interface& interface, uint64_t now, uint64_t minimum_settle)
    {
        if (interface.phase != Phase::DATA_LATCHED || now - interface.phase_start < minimum_settle)
            ++violations_;  // no new data, or data not yet settled
        interface.phase = Phase::STROBED;
        interface.phase_start = now;
    }

    void release_strobe(Interface& interface, uint64_t now, uint64_t minimum_strobe)
    {
        if (now - interface.phase_start < minimum_strobe)
            ++violations_;
        interface.phase = Phase::IDLE;
        take_byte(interface.data);
    }

    // The PC-98 control word is write-only: only its strobe edges matter.
    void write_pc98_control(uint8_t value)
    {
        if (value == pc98::CONTROL_STROBE_ASSERTED && pc98_.phase != Phase::STROBED)
            assert_strobe(pc98_, wait_port_writes_, PC98_MINIMUM_SETTLE_WAITS);
        else if (value == pc98::CONTROL_STROBE_RELEASED && pc98_.phase == Phase::STROBED)
            release_strobe(pc98_, wait_port_writes_, PC98_MINIMUM_STROBE_WAITS);
    }

    void write_parallel_control(uint8_t value)
    {
        const bool strobe = (value & pc_parallel::CONTROL_STROBE) != 0;
        parallel_control_ = value;
        if (strobe && parallel_.phase != Phase::STROBED) {
            // A port that reads its data lines, or a printer held in reset, takes nothing.
            if ((value & pc_parallel::CONTROL_INPUT_DIRECTION) != 0 || (value & pc_parallel::CONTROL_NINIT) == 0)
                ++violations_;
            assert_strobe(parallel_, bios_wait_total_us_, PARALLEL_MINIMUM_SETTLE_US);
        } else if (!strobe && parallel_.phase == Phase::STROBED) {
            release_strobe(parallel_, bios_wait_total_us_, PARALLEL_MINIMUM_STROBE_US);
        }
    }

    [[gnu::noinline, gnu::cold]] void flush_full_buffer() { flush_printer(); }

    void take_byte(uint8_t value)
    {
        busy_reads_left_ = BUSY_STATUS_READS;
        output_[buffered_++] = value;
        if (buffered_ == OUTPUT_BUFFER_SIZE) [[unlikely]]
            flush_full_buffer();
    }

    ByteSink sink_;
    void* sink_context_;
    Interface pc98_{Phase::IDLE, 0, 0};
    Interface parallel_{Phase::IDLE, 0, 0};
    // The BIOS leaves the PC/AT control register with the printer running and selected.
    uint8_t parallel_control_ = pc_parallel::CONTROL_STROBE_RELEASED;
    int busy_reads_left_ = 0;
    uint64_t wait_port_writes_ = 0;
    uint64_t bios_wait_total_us_ = 0;
    uint64_t violations_ = 0;
    uint64_t bytes_flushed_ = 0;
    size_t buffered_ = 0;
    uint8_t output_[OUTPUT_BUFFER_SIZE];
};
