#include "printer_app/documents/pdf_document.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "printer_app/documents/document_memory.h"
#include "printer_app/documents/job_copies.h"
#include "printer_app/documents/pdf_rendering.h"
#include "printer_app/page/picture_page.h"
#include "printer_app/service/service_limits.h"

// The renderer is the program started again as its pdf-renderer sub-command: it maps the
// document's bytes, reads the job's options from its standard input and writes back records on
// its standard output: the page count ('N'), then each page's lines ('P'), or the reason it
// stopped ('E').

namespace printer_app {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

constexpr char RECORD_PAGES = 'N', RECORD_PAGE = 'P', RECORD_ERROR = 'E';
constexpr int PIPE_BYTES = 1 << 20;

// The bytes of one raster line, as both processes count them.
size_t line_bytes(const pappl_pr_options_t& options)
{
    return std::max<size_t>(options.header.cupsBytesPerLine,
                            size_t{options.header.cupsWidth} * (options.header.cupsBitsPerPixel / 8));
}

// What the renderer is asked for: the job's options, and whether its copies are collated.
struct RenderRequest {
    pappl_pr_options_t options;
    bool collated;
};

// The sheets a job prints, in order: count pages from first, each copies times, the whole
// document again for each copy (collated) or each page copies times over.
struct Sheets {
    unsigned first, count;
    uint64_t copies;
    bool collated;

    uint64_t total() const { return uint64_t{count} * copies; }
    unsigned page(uint64_t sheet) const
    {
        return first + static_cast<unsigned>(collated ? sheet % count : sheet / copies);
    }
};

// For a document of pages, once page-ranges have been found to name one of them.
Sheets sheets_of(const RenderRequest& request, int32_t pages)
{
    const pappl_pr_options_t& options = request.options;
    const unsigned last = std::min(options.last_page, static_cast<unsigned>(pages));
    return {options.first_page, last - options.first_page + 1, static_cast<uint64_t>(std::max(options.copies, 1)),
            request.collated};
}

// ---- The renderer's side.

// All of size bytes through fd by read or write, whatever pieces it takes; false at the pipe's end
// or an error.
template <typename Byte, typename Transfer>
bool transfer_all(int fd, Byte* bytes, size_t size, Transfer transfer)
{
    while (size > 0) {
        const ssize_t moved = transfer(fd, bytes, size);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0)
            return false;
        bytes += moved;
        size -= static_cast<size_t>(moved);
    }
    return true;
}

bool write_all(int fd, const void* data, size_t size)
{
    return transfer_all(fd, static_cast<const char*>(data), size, ::write);
}

bool read_exactly(int fd, void* data, size_t size)
{
    return transfer_all(fd, static_cast<char*>(data), size, ::read);
}

void write_error(int fd, const std::string& message)
{
    const auto length = static_cast<uint32_t>(std::min<size_t>(message.size(), 1000));
    if (write_all(fd, &RECORD_ERROR, 1) && write_all(fd, &length, sizeof length))
        write_all(fd, message.data(), length);
}

// The library's memory, beyond what the renderer has at its start, is bounded as the document's is;
// the address sanitizer reserves far more address space than it uses, so its builds are not.
void bound_renderer_memory()
{
    if (ADDRESS_SANITIZER)
        return;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr)
        return;
    const bool read = std::fscanf(statm, "%lu", &pages) == 1;
    std::fclose(statm);
    if (!read)
        return;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                         2 * static_cast<rlim_t>(DOCUMENT_MEMORY_LIMIT);
    const rlimit bound{limit, limit};
    setrlimit(RLIMIT_AS, &bound);
}

void render_document(const char* filename, int from_server, int to_server)
{
    const int fd = open(filename, O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || status.st_size <= 0) {
        write_error(to_server, "Unable to open the PDF document");
        return;
    }
    const auto size = static_cast<size_t>(status.st_size);
    void* const mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        write_error(to_server, "Unable to read the PDF document");
        return;
    }
    std::string error;
    const std::unique_ptr<PdfDocument> document = PdfDocument::load(static_cast<const char*>(mapped), size, error);
    if (!document) {
        write_error(to_server, "Damaged PDF document: " + error);
        return;
    }
    const auto pages = static_cast<int32_t>(document->pages());
    RenderRequest request{};
    if (!write_all(to_server, &RECORD_PAGES, 1) || !write_all(to_server, &pages, sizeof pages) ||
        !read_exactly(from_server, &request, sizeof request))
        return;
    pappl_pr_options_t& options = request.options;
    options.num_vendor = 0;
    options.vendor = nullptr;
    const size_t length = line_bytes(options);
    const Sheets sheets = sheets_of(request, pages);
    // Each page is written whole, in one go, once it is drawn.
    std::vector<uint8_t> lines(length * options.header.cupsHeight);
    for (uint64_t sheet = 0; sheet < sheets.total(); ++sheet) {
        size_t drawn = 0;
        const std::string failure =
            document->draw_page(static_cast<int>(sheets.page(sheet)), options, [&](const uint8_t* line) {
                std::memcpy(lines.data() + drawn, line, length);
                drawn += length;
                return true;
            });
        if (!failure.empty()) {
            write_error(to_server, failure);
            return;
        }
        if (!write_all(to_server, &RECORD_PAGE, 1) || !write_all(to_server, lines.data(), lines.size()))
            return;
    }
}

// ---- The server's side.

// The renderer, stopped and waited for when the job is done with it.
class Renderer {
public:
    bool start(const char* filename)
    {
        int to_renderer[2], from_renderer[2];
        if (pipe2(to_renderer, O_CLOEXEC) != 0)
            return false;
        if (pipe2(from_renderer, O_CLOEXEC) != 0) {
            close(to_renderer[0]);
            close(to_renderer[1]);
            return false;
        }
        // The program itself, started afresh: a child forked from a server of many threads could
        // find a lock held for ever by a thread it does not have.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_renderer[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_renderer[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        char command[] = "voltena-printer-app";
        char subcommand[sizeof PDF_RENDERER_COMMAND];
        std::memcpy(subcommand, PDF_RENDERER_COMMAND, sizeof subcommand);
        std::string file = filename;
        char* arguments[] = {command, subcommand, file.data(), nullptr};
        const int spawned = posix_spawn(&pid_, "/proc/self/exe", &actions, &attributes, arguments, environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            pid_ = 0;
        close(to_renderer[0]);
        close(from_renderer[1]);
        to_ = to_renderer[1];
        from_ = from_renderer[0];
        // A page's lines come in fewer, larger reads through a larger pipe (the system may give less).
        fcntl(from_, F_SETPIPE_SZ, PIPE_BYTES);
        return pid_ > 0;
    }
    ~Renderer()
    {
        if (to_ >= 0)
            close(to_);
        if (from_ >= 0)
            close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    enum class Read { WHOLE, ENDED, TIMED_OUT, CANCELLED };

    // size bytes from the renderer by the deadline, unless the job is cancelled first.
    Read read(pappl_job_t* job, void* data, size_t size, std::chrono::steady_clock::time_point deadline)
    {
        auto* bytes = static_cast<char*>(data);
        while (size > 0) {
            if (papplJobIsCanceled(job))
                return Read::CANCELLED;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return Read::TIMED_OUT;
            pollfd ready{from_, POLLIN, 0};
            const auto wait = std::min<long long>(
                200, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
            if (poll(&ready, 1, static_cast<int>(wait)) <= 0)
                continue;
            const ssize_t got = ::read(from_, bytes, size);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return Read::ENDED;
            bytes += got;
            size -= static_cast<size_t>(got);
        }
        return Read::WHOLE;
    }

    bool send(const void* data, size_t size) { return write_all(to_, data, size); }

    // How the renderer ended, once it has closed its side without a word: in words for the job.
    std::string ending()
    {
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        if (ended != pid_)
            return "the renderer was lost";
        pid_ = 0;
        if (WIFSIGNALED(status))
            return std::string("the renderer ended by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                   strsignal(WTERMSIG(status)) + ")";
        return "the renderer ended with status " + std::to_string(WEXITSTATUS(status));
    }

private:
    pid_t pid_ = 0;
    int to_ = -1, from_ = -1;
};

struct PrintOptionsDeleter {
    void operator()(pappl_pr_options_t* options) const { papplJobDeletePrintOptions(options); }
};

void refuse(pappl_job_t* job, pappl_jreason_t reason, const std::string& message)
{
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s.", message.c_str());
    papplJobSetMessage(job, "%s.", message.c_str());
    papplJobSetReasons(job, reason, PAPPL_JREASON_NONE);
}

// Reads the next record's kind from the renderer, which must be expected; otherwise the job's
// message says why there is none.
bool next_record(pappl_job_t* job, Renderer& renderer, char expected, const std::string& what)
{
    char kind = 0;
    const auto deadline = std::chrono::steady_clock::now() + service_limits().page_render_time;
    switch (renderer.read(job, &kind, 1, deadline)) {
    case Renderer::Read::WHOLE:
        break;
    case Renderer::Read::CANCELLED:
        return false;
    case Renderer::Read::TIMED_OUT:
        refuse(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
               what + " took longer than " + std::to_string(service_limits().page_render_time.count()) +
                   " seconds to render; it was not printed");
        return false;
    case Renderer::Read::ENDED:
        refuse(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
               what + " could not be rendered: " + renderer.ending() + "; it was not printed");
        return false;
    }
    if (kind == expected)
        return true;
    if (kind != RECORD_ERROR) {
        refuse(job, PAPPL_JREASON_ERRORS_DETECTED, what + " came from the renderer out of order");
        return false;
    }
    uint32_t length = 0;
    std::string message(1000, '\0');
    if (renderer.read(job, &length, sizeof length, deadline) != Renderer::Read::WHOLE || length > message.size() ||
        renderer.read(job, message.data(), length, deadline) != Renderer::Read::WHOLE)
        message = what + " could not be rendered";
    else
        message.resize(length);
    refuse(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, message);
    return false;
}

}  // namespace

void run_pdf_renderer(const char* filename)
{
    bound_renderer_memory();
    try {
        render_document(filename, STDIN_FILENO, STDOUT_FILENO);
    } catch (const std::bad_alloc&) {
        write_error(STDOUT_FILENO, "The PDF document needs more memory to print than the limit of " +
                                       std::to_string(DOCUMENT_MEMORY_LIMIT >> 20) + " MiB a document");
    } catch (...) {
        write_error(STDOUT_FILENO, "The PDF library failed on the document");
    }
    // Nothing of the process is left to tidy: the leak checker's report at exit is not wanted.
    _exit(0);
}

bool print_pdf_document(pappl_job_t* job, pappl_device_t* device, void*)
{
    // PAPPL removes the document of a job cancelled as it starts; such a job has nothing to print.
    const char* const filename = papplJobGetFilename(job);
    if (filename == nullptr)
        return false;
    Renderer renderer;
    if (!renderer.start(filename)) {
        refuse(job, PAPPL_JREASON_ERRORS_DETECTED, "Unable to start rendering the PDF document");
        return false;
    }
    int32_t pages = 0;
    if (!next_record(job, renderer, RECORD_PAGES, "The PDF document") ||
        renderer.read(job, &pages, sizeof pages, std::chrono::steady_clock::now() + service_limits().page_render_time) !=
            Renderer::Read::WHOLE)
        return false;
    if (pages <= 0) {
        refuse(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, "The PDF document has no pages");
        return false;
    }

    const std::unique_ptr<pappl_pr_options_t, PrintOptionsDeleter> options(
        papplJobCreatePrintOptions(job, static_cast<unsigned>(pages), true));
    if (!options) {
        refuse(job, PAPPL_JREASON_ERRORS_DETECTED, "No print options for the job");
        return false;
    }
    // A page sent without an orientation is turned to the page's shape, as a picture is.
    if (papplJobGetAttribute(job, "orientation-requested") == nullptr)
        options->orientation_requested = IPP_ORIENT_NONE;
    if (options->num_pages == 0 || options->first_page > static_cast<unsigned>(pages)) {
        refuse(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
               "The page-ranges name no page of the " + std::to_string(pages) + "-page PDF document");
        return false;
    }
    const RenderRequest request{*options, job_collates_copies(job)};
    if (!renderer.send(&request, sizeof request)) {
        refuse(job, PAPPL_JREASON_ERRORS_DETECTED, "The PDF renderer stopped before its first page");
        return false;
    }

    const Sheets sheets = sheets_of(request, pages);
    DriverPage page(job, device, options.get());
    papplJobSetImpressions(job, static_cast<int>(std::min<uint64_t>(sheets.total(), INT32_MAX)));
    if (!page.start_job())
        return false;
    // A page's lines are read whole, then handed to the driver: its memory is the page's raster.
    const size_t length = line_bytes(*options);
    std::vector<uint8_t> lines(length * options->header.cupsHeight);
    bool printed = true;
    for (uint64_t sheet = 0; printed && sheet < sheets.total(); ++sheet) {
        const unsigned number = sheets.page(sheet);
        const std::string what = "Page " + std::to_string(number) + " of the PDF document";
        printed = next_record(job, renderer, RECORD_PAGE, what) && page.start_page();
        const auto deadline = std::chrono::steady_clock::now() + service_limits().page_render_time;
        if (printed) {
            const Renderer::Read read = renderer.read(job, lines.data(), lines.size(), deadline);
            if (read != Renderer::Read::WHOLE && read != Renderer::Read::CANCELLED)
                refuse(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                       what + " stopped arriving from the renderer; it was not printed");
            printed = read == Renderer::Read::WHOLE;
        }
        for (unsigned y = 0; printed && y < options->header.cupsHeight; ++y)
            printed = page.write_line(y, lines.data() + length * y);
        // A page left unfinished is not printed.
        printed = printed && page.end_page();
        if (printed)
            page.page_printed();
    }
    return page.end_job() && printed;
}

}  // namespace printer_app
