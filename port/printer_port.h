#pragma once

#include <stdint.h>

#include "port/machine_mode.h"

// Which machine the job drives; set once by the job before anything is sent.
extern MachineMode g_machine_mode;

// I/O base of the DOS/V parallel port; 0 until dosv_find_port has run.
extern uint16_t g_lpt_base;

// Sends the low 8 bits of value through the routine of the current machine mode.
void send_byte(int value);

// Each sends one byte and returns once the strobe has been released. They wait for the printer
// without limit: a printer that never becomes ready holds the job here.
void pc98_put_byte(uint8_t value);
void dosv_put_byte(uint8_t value);

// Finds the DOS/V parallel port through the BIOS; called once, before the first byte.
void dosv_find_port();
