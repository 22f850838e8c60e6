#include "printer_app/documents/bmp_document.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "job/print_job.h"
#include "platform/interfaces/raw_file.h"
#include "printer_app/devices/device_output.h"
#include "printer_app/devices/stream_output.h"
#include "printer_app/documents/job_copies.h"

namespace printer_app {

namespace {

// The job's message without its line ends: "\r\nFile Read Error\r\n" reads "File Read Error".
std::string message_of(const JobOutcome& outcome)
{
    // The messages are short, but for a path one quotes: the spool file's, at most PATH_MAX.
    char buffer[PATH_MAX + JOB_MESSAGE_CAPACITY];
    TextSink sink{buffer, sizeof buffer, 0, nullptr, nullptr};
    format_outcome_message(sink, outcome);
    const std::string_view text(buffer, sink.length);

    std::string message;
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            if (!message.empty() && message.back() != ' ')
                message += ' ';
        } else {
            message += c;
        }
    }
    while (!message.empty() && message.back() == ' ')
        message.pop_back();
    return message;
}

// What ends the job early, as ESC ends voltena's: a cancel, or a printer that failed.
struct JobStop {
    pappl_job_t* job;
    const StreamOutput& output;

    static bool requested(void* target)
    {
        const auto& stop = *static_cast<const JobStop*>(target);
        return papplJobIsCanceled(stop.job) || stop.output.failed();
    }
};

}  // namespace

bool print_bmp_document(pappl_job_t* job, pappl_device_t* device, void*)
{
    // PAPPL removes the document of a job cancelled as it starts; such a job has nothing to print.
    const char* const filename = papplJobGetFilename(job);
    if (filename == nullptr)
        return false;
    StreamOutput output(device_block_writer(job, device), device_stopping(job, device));
    JobStop stop{job, output};
    // The job's own buffers, its bitmap's and its row's; no other job shares them.
    const auto context = std::make_unique<JobContext>();
    context->printer.sink = printer_sink_of(output);
    context->stop_requested = JobStop::requested;
    context->stop_target = &stop;
    const std::string path = filename;
    JobOutcome outcome{JOB_COMPLETED, nullptr, nullptr, 0};
    int copies_printed = 0;
    // Each copy is the bitmap printed again, as voltena prints it: a page of its own.
    for (int copy = job_copies(job); copy > 0 && outcome.status == JOB_COMPLETED && !JobStop::requested(&stop);
         --copy) {
        outcome = print_job(*context, path.c_str());
        ++copies_printed;
    }
    const bool written = output.finish();

    const std::string error = message_of(outcome);
    if (outcome.status == JOB_REFUSED) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", error.c_str());
        papplJobSetMessage(job, "%s", error.c_str());
        papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
        return false;
    }
    if (!written) {
        report_device_failure(job, output.error());
        return false;
    }
    report_device_working(job);
    if (outcome.status == JOB_INCOMPLETE) {
        // The rows before the cut were printed and the closing sequence sent, as voltena does.
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", error.c_str());
        papplJobSetMessage(job, "%s", error.c_str());
        papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
        return false;
    }
    papplJobSetImpressionsCompleted(job, copies_printed);
    return true;
}

}  // namespace printer_app

// The job's file operations: a document is read from its spool file through the descriptor its
// own job holds, so that jobs on different printers share nothing.
bool raw_file_open(const char* path, RawFile& file)
{
    file = open(path, O_RDONLY | O_CLOEXEC);
    return file >= 0;
}

int32_t raw_file_read(RawFile file, uint8_t* destination, uint16_t count)
{
    for (;;) {
        const ssize_t got = read(file, destination, count);
        if (got >= 0)
            return static_cast<int32_t>(got);
        if (errno != EINTR)
            return -1;
    }
}

bool raw_file_seek(RawFile file, FileOffset offset)
{
    if (offset > static_cast<FileOffset>(INT64_MAX))
        return false;
    return lseek(file, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

void raw_file_close(RawFile file)
{
    close(file);
}
