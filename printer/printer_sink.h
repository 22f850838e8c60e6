#pragma once

#include <stdint.h>

// Where the command stream goes. printer/ hands every byte it makes, in order, to the sink's two
// functions, a block at a time: a command text, or one plane of a row's samples. They return no
// result, as the printer answers nothing. The caller of printer/ chooses the sink: the DOS and
// host programs put the bytes through the port routine of the machine mode
// (port/printer_port.h), the tests record them, the printer application holds them for its
// output device, one sink per job.
struct PrinterSink {
    // Takes count bytes, first to last.
    void (*write)(void* target, const uint8_t* bytes, uint16_t count);
    // Takes count bytes, last to first: bytes[count - 1] down to bytes[0]. A row's samples go to
    // the printer from its last pixel, and this way the planes need no copy.
    void (*write_reversed)(void* target, const uint8_t* bytes, uint16_t count);
    void* target;  // handed to both as it is
};
