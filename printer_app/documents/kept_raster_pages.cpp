/*
 * Appends raster lines to a file and reads them back by offset, so that a page can be printed
 * again. A page counts as kept once end_page finds that all its lines were written since
 * begin_page. The first failure stays for good: no later page is kept, though pages already kept
 * can still be read. Reads and writes name their offsets, so the descriptor's own position plays
 * no part.
 */
#include "printer_app/documents/kept_raster_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace printer_app {

KeptRasterPages::KeptRasterPages(int descriptor, const std::string& error, uint64_t most_bytes)
    : descriptor_(descriptor), most_bytes_(most_bytes)
{
    if (descriptor_ < 0)
        failure_ = "the copies' file could not be made (" + error + ")";
}

KeptRasterPages::~KeptRasterPages()
{
    if (descriptor_ >= 0)
        close(descriptor_);
}

void KeptRasterPages::fail(const std::string& why)
{
    if (failure_.empty())
        failure_ = why;
}

void KeptRasterPages::begin_page(uint32_t width, uint32_t height, PixelLayout layout, int dots_per_inch)
{
    current_ = {width, height, layout, dots_per_inch, end_};
    lines_ = 0;
    const uint64_t size = static_cast<uint64_t>(line_length(current_)) * height;
    // Checked for the whole page before its first line: with 60 of 100 bytes used, a 50-byte page
    // fails and writes nothing.
    if (failure_.empty() && end_ + size > most_bytes_)
        fail("the document is larger than the " +
             (most_bytes_ >= (1u << 20) ? std::to_string(most_bytes_ >> 20) + " MB"
                                         : std::to_string(most_bytes_) + " bytes") +
             " kept for its copies");
}

void KeptRasterPages::add_line(uint32_t y, const uint8_t* line)
{
    // After a skipped line, lines_ stays behind and the later lines are dropped too, so end_page
    // does not keep the page.
    if (!failure_.empty() || y != lines_ || y >= current_.height)
        return;
    const size_t length = line_length(current_);
    for (size_t written = 0; written < length;) {
        const ssize_t put = pwrite(descriptor_, line + written, length - written, static_cast<off_t>(end_ + written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            fail(std::string("the copies' file could not be written (") + std::strerror(put < 0 ? errno : ENOSPC) +
                 ")");
            return;
        }
        written += static_cast<size_t>(put);
    }
    end_ += length;
    ++lines_;
}

void KeptRasterPages::end_page()
{
    if (failure_.empty() && lines_ == current_.height)
        pages_.push_back(current_);
}

bool KeptRasterPages::read_line(const Page& page, uint32_t y, uint8_t* line)
{
    const size_t length = line_length(page);
    const uint64_t offset = page.offset + static_cast<uint64_t>(y) * length;
    for (size_t read_so_far = 0; read_so_far < length;) {
        const ssize_t got =
            pread(descriptor_, line + read_so_far, length - read_so_far, static_cast<off_t>(offset + read_so_far));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            fail(std::string("the copies' file could not be read (") +
                 (got < 0 ? std::strerror(errno) : "it ended early") + ")");
            return false;
        }
        read_so_far += static_cast<size_t>(got);
    }
    return true;
}

int unnamed_job_file(pappl_job_t* job, std::string& error)
{
    char name[1024];
    const int created = papplJobOpenFile(job, name, sizeof name, nullptr, "copies", "w");
    if (created < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // The first descriptor is open for writing only, and read_line needs to read; O_NOFOLLOW
    // refuses a symbolic link at that name.
    const int descriptor = open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        error = std::strerror(errno);
    // Reached even when the second open failed, so no file stays behind; error is already set, as
    // these calls may change errno.
    close(created);
    unlink(name);
    return descriptor;
}

}  // namespace printer_app
