#include "printer_app/bmp_document.h"

#include <mutex>
#include <string>

#include "job/print_job.h"
#include "printer_app/bmp_job_platform.h"
#include "printer_app/device_output.h"
#include "printer_app/job_copies.h"
#include "printer_app/stream_output.h"

namespace printer_app {

namespace {

// The job's console messages without their line ends: "\r\nFile Read Error\r\n" reads
// "File Read Error".
std::string message_of(const std::string& console_text)
{
    std::string message;
    for (const char c : console_text) {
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

}  // namespace

bool print_bmp_document(pappl_job_t* job, pappl_device_t* device, void*)
{
    // PAPPL removes the document of a job cancelled as it starts; such a job has nothing to print.
    const char* const filename = papplJobGetFilename(job);
    if (filename == nullptr)
        return false;
    StreamOutput output(device_block_writer(device), device_stopping(job, device));
    BmpJobPlatform platform;
    platform.stop = [job, &output] { return papplJobIsCanceled(job) || output.failed(); };

    int status = JOB_COMPLETED;
    int copies_printed = 0;
    {
        // The job's state and the command stream's row block are the process's: one BMP job at
        // a time, and no raster row in between.
        const std::lock_guard<std::mutex> hold(command_stream_lock());
        const BmpJobPlatformBinding platform_binding(platform);
        const SinkBinding sink_binding(output, SinkBinding::Writing::WRITE_WHEN_FULL);
        const std::string path = filename;
        const char* const arguments[] = {"voltena", path.c_str(), nullptr};
        // Each copy is the bitmap printed again, as voltena prints it: a page of its own.
        for (int copy = job_copies(job); copy > 0 && status == JOB_COMPLETED && !platform.stop(); --copy) {
            status = print_job(2, arguments);
            ++copies_printed;
        }
    }
    const bool written = output.finish();

    const std::string error = message_of(platform.error_text);
    if (status == JOB_REFUSED) {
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
    if (status == JOB_INCOMPLETE) {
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
