#pragma once

#include <stdint.h>

#include <vector>

// Port and BIOS operations that record every call in order. Status reads answer "busy" a chosen
// number of times before each "ready", so the ready polling is seen to run.
struct MachineOperation {
    enum class Kind { PORT_IN, PORT_OUT, BIOS_DATA_WORD, BIOS_WAIT };
    Kind kind;
    uint32_t address;  // port, or segment << 16 | offset
    uint32_t value;    // value written or returned, or microseconds waited

    bool operator==(const MachineOperation&) const = default;
};

struct RecordingMachine {
    std::vector<MachineOperation> operations;
    uint16_t bios_parallel_port_word = 0x378;
    int busy_reads_before_ready = 0;
    uint8_t ready_status = 0xFF;  // every line high: both machines' ready bits set
    uint8_t busy_status = 0x00;
    int busy_reads_left = 0;

    uint8_t status_reply()
    {
        if (busy_reads_left > 0) {
            --busy_reads_left;
            return busy_status;
        }
        busy_reads_left = busy_reads_before_ready;
        return ready_status;
    }
};

extern RecordingMachine g_recording_machine;

inline uint8_t port_in(uint16_t port)
{
    const uint8_t value = g_recording_machine.status_reply();
    g_recording_machine.operations.push_back({MachineOperation::Kind::PORT_IN, port, value});
    return value;
}

inline void port_out(uint16_t port, uint8_t value)
{
    g_recording_machine.operations.push_back({MachineOperation::Kind::PORT_OUT, port, value});
}

inline uint16_t bios_data_word(uint16_t segment, uint16_t offset)
{
    const uint16_t value = g_recording_machine.bios_parallel_port_word;
    g_recording_machine.operations.push_back(
        {MachineOperation::Kind::BIOS_DATA_WORD, uint32_t{segment} << 16 | offset, value});
    return value;
}

inline void bios_wait_us(uint32_t microseconds)
{
    g_recording_machine.operations.push_back({MachineOperation::Kind::BIOS_WAIT, 0, microseconds});
}
