#pragma once

#include <stdint.h>

#include "port/machine_mode.h"
#include "printer/printer_sink.h"

// Which machine the job drives; set once by the job before anything is sent.
extern MachineMode g_machine_mode;

// I/O base of the DOS/V parallel port; 0 until dosv_find_port has run.
extern uint16_t g_lpt_base;

// Sends the low 8 bits of value through the routine of the current machine mode:
// dosv_put_byte (port/dosv_printer_port.h) in MODE_DOSV, pc98_put_byte (port/pc98_printer_port.h)
// in any other. They wait for the printer without limit: a printer that never becomes ready holds
// the job there. The command stream reaches them through PRINTER_PORT_SINK below.
void send_byte(int value);

// A block of bytes through the port, each as send_byte sends it: first to last, or last to first.
// The target is not used: the port is the process's.
void printer_port_write(void* target, const uint8_t* bytes, uint16_t count);
void printer_port_write_reversed(void* target, const uint8_t* bytes, uint16_t count);

// The command stream's sink of a program that drives the printer port.
inline constexpr PrinterSink PRINTER_PORT_SINK{printer_port_write, printer_port_write_reversed, nullptr};

// Finds the DOS/V parallel port through the BIOS; called once, before the first byte.
void dosv_find_port();
