#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace preview {

// One line on a terminal that shows how far a long piece of work has got, rewritten in place
// (CR, no line end) each time the percentage changes, and wiped when the work is done. Off, it
// writes nothing.
class ProgressLine {
public:
    ProgressLine(std::FILE* terminal, bool enabled, std::string what)
        : terminal_(terminal), enabled_(enabled), what_(std::move(what))
    {
    }
    ~ProgressLine() { finish(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void update(uint64_t done, uint64_t total);
    void finish();

private:
    std::FILE* terminal_;
    bool enabled_;
    std::string what_;
    int shown_percent_ = -1;
    size_t shown_length_ = 0;
};

// Whether work on a picture of this many dots is long enough to show progress for, where the
// error stream is a terminal.
bool progress_worth_showing(uint64_t dots, std::FILE* stream);

}  // namespace preview
