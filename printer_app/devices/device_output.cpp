#include "printer_app/devices/device_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "printer_app/devices/kernel_printer_device.h"
#include "printer_app/devices/device_deadline.h"
#include "printer_app/web/page_pictures.h"

namespace printer_app {

StreamOutput::BlockWriter device_block_writer(pappl_job_t* job, pappl_device_t* device)
{
    std::shared_ptr<JobPagePictures> pictures;
    if (page_pictures().is_open())
        pictures = std::make_shared<JobPagePictures>(job);
    return [device, pictures](StreamOutput::Block& block, std::string& error) {
        pappl_devmetrics_t before{};
        papplDeviceGetMetrics(device, &before);
        errno = 0;
        const ssize_t written = papplDeviceWrite(device, block.memory.data(), block.size);
        papplDeviceFlush(device);
        const int write_errno = errno;
        pappl_devmetrics_t after{};
        papplDeviceGetMetrics(device, &after);
        const size_t taken = std::min<size_t>(block.size, after.write_bytes - before.write_bytes);
        const bool whole = written >= 0 && taken == block.size;
        // The pictures show what the printer received, after it has it: they take the block
        // itself.
        if (pictures != nullptr)
            pictures->sent(FilledBlock{std::move(block.memory), taken});
        if (!whole) {
            // The program's own devices say what went wrong in their own words (a printer that
            // took no data for the device timeout, a path that is no printer's); PAPPL's leave
            // only the system's reason.
            error = device_write_failure(device);
            if (error.empty())
                error = kernel_printer_failure(device);
            if (!error.empty())
                return false;
            error = "Unable to write to the printer";
            if (write_errno != 0)
                error += std::string(": ") + std::strerror(write_errno);
            return false;
        }
        return true;
    };
}

StreamOutput::Stopping device_stopping(pappl_job_t* job, pappl_device_t* device)
{
    // An earlier job's cancel may have interrupted the device; this job's writes go through.
    rearm_device_writes(device);
    return {
        .requested = [job] { return papplJobIsCanceled(job); },
        .interrupt = [device] { return interrupt_device_write(device); },
    };
}

void report_device_failure(pappl_job_t* job, const std::string& error)
{
    if (papplJobIsCanceled(job)) {
        papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Cancelled: %s.", error.c_str());
        return;
    }
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s.", error.c_str());
    papplJobSetMessage(job, "%s.", error.c_str());
    papplJobSetReasons(job, PAPPL_JREASON_ABORTED_BY_SYSTEM, PAPPL_JREASON_NONE);
    papplPrinterSetReasons(papplJobGetPrinter(job), PAPPL_PREASON_OFFLINE, PAPPL_PREASON_NONE);
}

void report_device_working(pappl_job_t* job)
{
    papplPrinterSetReasons(papplJobGetPrinter(job), PAPPL_PREASON_NONE, PAPPL_PREASON_OFFLINE);
}

}  // namespace printer_app
