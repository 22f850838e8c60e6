#pragma once

#include <stddef.h>
#include <stdint.h>

// The far end of the host's virtual printer: the file or device named by VOLTENA_PRINTER
// (voltena.prn in the working directory when unset), opened when the first byte arrives and held
// by this job alone until it ends (platform/posix/device_output.h).

inline constexpr char PRINTER_PATH_VARIABLE[] = "VOLTENA_PRINTER";
inline constexpr char DEFAULT_PRINTER_PATH[] = "voltena.prn";

// The exit status of a job whose printer output failed.
inline constexpr int PRINTER_OUTPUT_FAILED = 2;

// Hands bytes to the printer's file or device; false, after saying on the error stream why (the
// path and the system's reason), when that failed. The caller decides what the process does then.
bool write_to_printer_output(const uint8_t* bytes, size_t count);

// Hands the printer's last bytes over and closes the output; false, after saying why on the
// error stream, when that failed.
bool finish_printer_output();
