#pragma once

#include <pappl/pappl.h>

#include <string>

#include "printer_app/devices/stream_output.h"

namespace printer_app {

// Blocks for a PAPPL device. The device keeps a small buffer of its own and reports nothing
// when it flushes it, so every block is flushed at once and checked against the bytes the
// device counts as written: a write that fails, even in the flush, fails the block.
// What the device took is drawn small as it goes, for the pictures of the job's pages
// (page_pictures.h).
StreamOutput::BlockWriter device_block_writer(pappl_job_t* job, pappl_device_t* device);
// A cancel of the job ends its output, once the device has had its grace, by interrupting the
// device's write: the program's own devices end it at once, PAPPL's cannot.
StreamOutput::Stopping device_stopping(pappl_job_t* job, pappl_device_t* device);

// The device failed during the job: the job's message says why and the printer's state reasons
// say it is offline, until a job reaches the device again. A cancelled job's output ended by the
// cancel is no failure of the printer's: it is only logged.
void report_device_failure(pappl_job_t* job, const std::string& error);
// A job has reached the device: whatever an earlier failure said no longer holds.
void report_device_working(pappl_job_t* job);

}  // namespace printer_app
