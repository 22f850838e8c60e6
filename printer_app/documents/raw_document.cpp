#include "printer_app/documents/raw_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "printer/host/stream_parser.h"
#include "printer/printer_commands.h"
#include "printer_app/devices/device_output.h"
#include "printer_app/documents/job_copies.h"
#include "printer_app/devices/stream_output.h"

namespace printer_app {

namespace {

// The document's file, read a piece at a time: a stream of any length costs the server the
// parser's window and the output's blocks, never the whole of it.
class DocumentFile {
public:
    explicit DocumentFile(const char* path) : descriptor_(open(path, O_RDONLY | O_CLOEXEC))
    {
        struct stat status {};
        if (descriptor_ < 0 || fstat(descriptor_, &status) != 0) {
            error_ = std::strerror(errno);
            return;
        }
        size_ = static_cast<uint64_t>(status.st_size);
        // The stream's last bytes tell a row cut short before the closing sequence from a cut file.
        const size_t tail = static_cast<size_t>(std::min<uint64_t>(size_, sizeof last_bytes_));
        if (pread(descriptor_, last_bytes_, tail, static_cast<off_t>(size_ - tail)) != static_cast<ssize_t>(tail)) {
            error_ = errno != 0 ? std::strerror(errno) : "the file is shorter than its size";
            return;
        }
        last_length_ = tail;
    }
    ~DocumentFile()
    {
        if (descriptor_ >= 0)
            close(descriptor_);
    }
    DocumentFile(const DocumentFile&) = delete;
    DocumentFile& operator=(const DocumentFile&) = delete;

    bool opened() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    uint64_t size() const { return size_; }
    std::span<const uint8_t> last_bytes() const { return {last_bytes_, last_length_}; }

    // The next bytes into buffer, how many; 0 at the end or on an error, which error says.
    size_t read_into(std::span<uint8_t> buffer)
    {
        ssize_t got;
        do
            got = read(descriptor_, buffer.data(), buffer.size());
        while (got < 0 && errno == EINTR);
        if (got < 0)
            error_ = std::strerror(errno);
        else if (got == 0)
            error_ = "the file ended before its size";
        return got > 0 ? static_cast<size_t>(got) : 0;
    }

private:
    int descriptor_;
    std::string error_;
    uint64_t size_ = 0;
    uint8_t last_bytes_[sizeof CLOSING_SEQUENCE - 1] = {};
    size_t last_length_ = 0;
};

void refuse(pappl_job_t* job, const std::string& message)
{
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s.", message.c_str());
    papplJobSetMessage(job, "%s.", message.c_str());
    papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
}

std::string fault_of(printer_stream::StreamEnd end, const printer_stream::StreamProblem& problem)
{
    switch (end) {
    case printer_stream::StreamEnd::COMPLETE:
        return {};
    case printer_stream::StreamEnd::CUT_OFF:
        return "Printer stream cut off at offset " + std::to_string(problem.offset) + " in " + problem.place +
               ": expected " + problem.expected + ", " + std::to_string(problem.missing_bytes) + " bytes missing";
    case printer_stream::StreamEnd::MALFORMED:
        break;
    }
    std::string fault = "Malformed printer stream at offset " + std::to_string(problem.offset) + " in " +
                        problem.place + ": expected " + problem.expected + ", found " + problem.found;
    if (!problem.note.empty())
        fault += " (" + problem.note + ")";
    return fault;
}

// How one copy of a printer stream went: why it ended early, if it did.
struct CopySent {
    std::string fault;
    bool cancelled = false;
};

// One copy of the stream from its file. Each part goes on once it is checked, and only whole:
// the set-up with the first row, then row by row. A fault found later ends the copy after the
// rows before it with the closing sequence, so the printer is never left inside a command; a
// fault in the first row or before sends nothing of that copy.
CopySent send_copy(pappl_job_t* job, const char* filename, StreamOutput& output)
{
    CopySent sent;
    DocumentFile file(filename);
    if (!file.opened()) {
        sent.fault = "Unable to read the document: " + file.error();
        return sent;
    }
    bool sent_any = false;
    printer_stream::StreamPieces pieces;
    pieces.size = file.size();
    pieces.last_bytes = file.last_bytes();
    pieces.read = [&file](std::span<uint8_t> buffer) { return file.read_into(buffer); };
    pieces.take = [&](std::span<const uint8_t> checked) {
        // A cancelled job ends after a whole row.
        if (papplJobIsCanceled(job)) {
            sent.cancelled = true;
            return false;
        }
        output.append(checked);
        sent_any = true;
        return !output.failed();
    };
    const printer_stream::CheckedStream checked = printer_stream::check_stream_in_pieces(pieces);

    if (checked.read_failed)
        sent.fault = "Unable to read the document: " + file.error();
    else if (!checked.stopped)
        sent.fault = fault_of(checked.end, checked.problem);
    if (!sent.fault.empty() && sent_any)
        sent.fault += " (the " + std::to_string(checked.rows) + " rows before it were printed)";
    if ((sent.cancelled || !sent.fault.empty()) && sent_any && !output.failed()) {
        const auto* closing = reinterpret_cast<const uint8_t*>(CLOSING_SEQUENCE);
        output.append(std::span<const uint8_t>(closing, sizeof CLOSING_SEQUENCE - 1));
    }
    return sent;
}

}  // namespace

std::string printer_stream_fault(std::span<const uint8_t> bytes)
{
    const printer_stream::ParsedStream parsed = printer_stream::parse_stream(bytes);
    return fault_of(parsed.end, parsed.problem);
}

bool print_printer_stream(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device)
{
    // PAPPL removes the document of a job cancelled as it starts; such a job has nothing to print.
    const char* const filename = papplJobGetFilename(job);
    if (filename == nullptr)
        return false;
    // Each copy is the stream again, read and checked as the first was.
    StreamOutput output(device_block_writer(job, device), device_stopping(job, device));
    CopySent sent;
    int copies_sent = 0;
    for (int copy = job_copies(job); copy > 0 && !output.failed(); --copy) {
        sent = send_copy(job, filename, output);
        if (sent.cancelled || !sent.fault.empty())
            break;
        ++copies_sent;
    }
    if (!output.finish()) {
        report_device_failure(job, output.error());
        return false;
    }
    report_device_working(job);
    if (!sent.fault.empty()) {
        refuse(job, sent.fault);
        return false;
    }
    papplJobSetImpressionsCompleted(job, copies_sent);
    return true;
}

}  // namespace printer_app
