/*
 * Sends a document that is already in the printer's own language to the device with its bytes
 * unchanged. The spooled file is mapped into memory and parsed in full first; if it does not parse
 * as complete, the fault goes on the job and nothing is sent. The parser's list of rows then
 * guides the sending: bytes go into a StreamOutput up to a row's command, then through the end of
 * its samples. Cancellation is looked at between those two steps, so the closing sequence lands on
 * a row boundary.
 */
#include "printer_app/raw_document.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "preview/stream_parser.h"
#include "printer/printer_commands.h"
#include "printer_app/device_output.h"
#include "printer_app/stream_output.h"

namespace printer_app {

namespace {

// The document's bytes, mapped rather than read so that a large stream costs no heap.
class MappedFile {
public:
    explicit MappedFile(const char* path)
    {
        const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            error_ = std::strerror(errno);
            return;
        }
        struct stat status {};
        if (fstat(descriptor, &status) != 0) {
            error_ = std::strerror(errno);
        } else if (status.st_size > 0) {
            // An empty file does not get here, since mmap fails on a length of zero. It counts as
            // opened with no bytes, and the parser judges it.
            void* mapped = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, descriptor, 0);
            if (mapped == MAP_FAILED)
                error_ = std::strerror(errno);
            else
                bytes_ = std::span<const uint8_t>(static_cast<const uint8_t*>(mapped), static_cast<size_t>(status.st_size));
        }
        // The mapping outlives its descriptor. Any error text was taken from errno before this
        // call, which could change it.
        close(descriptor);
        opened_ = error_.empty();
    }
    ~MappedFile()
    {
        if (!bytes_.empty())
            munmap(const_cast<uint8_t*>(bytes_.data()), bytes_.size());
    }
    // A copy would unmap the same range a second time.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool opened() const { return opened_; }
    const std::string& error() const { return error_; }
    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    std::span<const uint8_t> bytes_;
    std::string error_;
    bool opened_ = false;
};

// Takes the message without its full stop, which is added here. The job's state is left alone; the
// caller reports the failure by returning false.
void refuse(pappl_job_t* job, const std::string& message)
{
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s.", message.c_str());
    papplJobSetMessage(job, "%s.", message.c_str());
    papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
}

}  // namespace

std::string printer_stream_fault(std::span<const uint8_t> bytes)
{
    const preview::ParsedStream parsed = preview::parse_stream(bytes);
    const preview::StreamProblem& problem = parsed.problem;
    switch (parsed.end) {
    case preview::StreamEnd::COMPLETE:
        return {};
    case preview::StreamEnd::CUT_OFF:
        return "Printer stream cut off at offset " + std::to_string(problem.offset) + " in " + problem.place +
               ": expected " + problem.expected + ", " + std::to_string(problem.missing_bytes) + " bytes missing";
    case preview::StreamEnd::MALFORMED:
        break;
    }
    std::string fault = "Malformed printer stream at offset " + std::to_string(problem.offset) + " in " +
                        problem.place + ": expected " + problem.expected + ", found " + problem.found;
    if (!problem.note.empty())
        fault += " (" + problem.note + ")";
    return fault;
}

bool print_printer_stream(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device)
{
    // PAPPL removes the document of a job cancelled as it starts; such a job has nothing to print.
    const char* const filename = papplJobGetFilename(job);
    if (filename == nullptr)
        return false;
    const MappedFile file(filename);
    if (!file.opened()) {
        refuse(job, std::string("Unable to read the document: ") + file.error());
        return false;
    }
    const std::span<const uint8_t> bytes = file.bytes();
    const preview::ParsedStream parsed = preview::parse_stream(bytes);
    if (parsed.end != preview::StreamEnd::COMPLETE) {
        refuse(job, printer_stream_fault(bytes));
        return false;
    }

    StreamOutput output(device_block_writer(device), device_stopping(job, device));
    size_t sent = 0;
    // sent is the offset of the first byte not yet handed to output. end must not lie before it,
    // or the unsigned end - sent would wrap round.
    auto send_up_to = [&](size_t end) {
        output.append(bytes.subspan(sent, end - sent));
        sent = end;
        return output.write_full_blocks();
    };
    bool cancelled = false;
    for (const preview::StreamRow& row : parsed.rows) {
        if (!send_up_to(row.command_offset))
            break;
        if (papplJobIsCanceled(job)) {
            cancelled = true;
            break;
        }
        // Three bytes for each unit of width: a row 100 wide whose samples start at offset 50 ends
        // at 350.
        send_up_to(row.samples_offset + 3 * static_cast<size_t>(row.width));
    }
    if (cancelled) {
        const auto* closing = reinterpret_cast<const uint8_t*>(CLOSING_SEQUENCE);
        // The size less one leaves out the string's terminating zero.
        output.append(std::span<const uint8_t>(closing, sizeof CLOSING_SEQUENCE - 1));
    } else if (!output.failed()) {
        // Whatever follows the last row, or the whole stream when it has no rows.
        send_up_to(bytes.size());
    }
    // Reached by cancelled jobs too, so one whose closing sequence went out returns true.
    if (!output.finish()) {
        report_device_failure(job, output.error());
        return false;
    }
    report_device_working(job);
    return true;
}

}  // namespace printer_app
