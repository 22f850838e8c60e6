#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/input_file.h"
#include "common/text_format.h"
#include "platform/interfaces/console.h"
#include "printer/color_planes.h"
#include "printer/command_stream.h"

// Statuses of a job; the programs exit with them.
inline constexpr int JOB_COMPLETED = 0;   // printed, or ended early with ESC
inline constexpr int JOB_REFUSED = 1;     // no file, or a file refused: nothing reached the printer
inline constexpr int JOB_INCOMPLETE = 2;  // printing began but the bitmap could not be read to its end

inline constexpr size_t JOB_MESSAGE_CAPACITY = 160;

// Everything one print job works with, given by whoever runs it: where the printer's bytes go,
// where its messages go, what ends it early, and the buffers of the bitmap and of the row being
// sent. The DOS and host programs keep theirs in static storage (job/run_job.cpp); the printer
// application has one per job, so that its printers print at the same time.
struct JobContext {
    CommandStream printer;
    // Writes console text as it is; nullptr for a caller that reads the outcome instead.
    void (*write_console)(ConsoleStream stream, const char* text, size_t length);
    // Asked once at the start of each row: true ends the job there, as the ESC key does.
    bool (*stop_requested)(void* target);
    void* stop_target;
    // Called once the bitmap has passed every check, before its first byte goes to the printer,
    // when not nullptr: the DOS/V program finds its port here.
    void (*before_printing)();
    InputFile bitmap;
    ColorPlanes planes;
    char message[JOB_MESSAGE_CAPACITY];  // console text being made
};

// How a job ended, and the one error message it wrote, if any.
struct JobOutcome {
    int status;
    const char* message;      // one of job/job_messages.h, or nullptr
    const char* quoted_path;  // the path the message quotes, or nullptr
    long quoted_value;        // the header field's value the message quotes, if it quotes one
};

// Prints the bitmap at bitmap_path: checks it, says its size, then sends its rows, bottom row
// first, between the set-up and closing sequences. Nothing reaches the printer unless the bitmap
// passed every check.
JobOutcome print_job(JobContext& job, const char* bitmap_path);

// The outcome's message as the job wrote it, into sink.
void format_outcome_message(TextSink& sink, const JobOutcome& outcome);

// Writes a message through the job's console, as the job writes its own; nothing when it has
// none. For the program around the job: its banner and machine line.
void say(JobContext& job, ConsoleStream stream, const char* format, ...) __attribute__((format(printf, 3, 4)));
