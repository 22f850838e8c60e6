#pragma once

#include <cstdio>
#include <span>

namespace preview {

// Exit statuses of voltena-preview.
inline constexpr int PREVIEW_WRITTEN = 0;   // a complete stream, its picture written
inline constexpr int PREVIEW_REFUSED = 1;   // a malformed stream, a bad command line or a failed file: no picture
inline constexpr int PREVIEW_CUT_OFF = 2;   // a stream that stops early: the complete rows drawn

// The whole program: arguments are those after the program's name. The summary goes to output,
// messages and the progress line to errors. Returns the exit status.
int run_preview(std::span<const char* const> arguments, std::FILE* output, std::FILE* errors);

}  // namespace preview
