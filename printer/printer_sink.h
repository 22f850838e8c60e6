#pragma once

#include <stdint.h>

// Where the command stream goes. printer/ hands every byte it makes, in order, to these two
// functions, a block at a time: a command text, or one plane of a row's samples. They return no
// result, as the printer answers nothing. Each program defines them once, in its own build: the
// DOS and host programs put the bytes through the port routine of the machine mode, the tests
// record them, the printer application buffers them for its output device.

// Takes count bytes, first to last.
void printer_sink_write(const uint8_t* bytes, uint16_t count);

// Takes count bytes, last to first: bytes[count - 1] down to bytes[0]. A row's samples go to the
// printer from its last pixel, and this way the planes need no copy.
void printer_sink_write_reversed(const uint8_t* bytes, uint16_t count);
