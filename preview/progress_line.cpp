#include "preview/progress_line.h"

#include <unistd.h>

namespace preview {

namespace {

// A quarter of a second or more of PNG compression for a picture of noise.
constexpr uint64_t DOTS_WORTH_SHOWING = 2'000'000;

}  // namespace

void ProgressLine::update(uint64_t done, uint64_t total)
{
    if (!enabled_ || total == 0)
        return;
    const auto percent = static_cast<int>(done * 100 / total);
    if (percent == shown_percent_)
        return;
    shown_percent_ = percent;
    const int length = std::fprintf(terminal_, "\r%s: %3d%%", what_.c_str(), percent);
    if (length > 0)
        shown_length_ = static_cast<size_t>(length);
    std::fflush(terminal_);
}

void ProgressLine::finish()
{
    if (!enabled_ || shown_length_ == 0)
        return;
    // Blank out the line, so the next message starts on a clean one.
    std::fprintf(terminal_, "\r%*s\r", static_cast<int>(shown_length_ - 1), "");
    std::fflush(terminal_);
    shown_length_ = 0;
    shown_percent_ = -1;
}

bool progress_worth_showing(uint64_t dots, std::FILE* stream)
{
    return dots >= DOTS_WORTH_SHOWING && isatty(fileno(stream)) == 1;
}

}  // namespace preview
