#pragma once

#include <span>
#include <string>

#include "preview/preview_picture.h"

namespace preview {

inline constexpr char USAGE[] = "usage: voltena-preview [--as-received] STREAM [PNG]\n";

struct PreviewRequest {
    std::string stream_path;
    std::string png_path;  // the stream's name with .png when not given
    bool png_named = false;
    Orientation orientation = Orientation::AS_PICTURED;
};

struct CommandLine {
    bool understood = false;
    std::string complaint;  // when not understood: what was wrong, without the usage line
    PreviewRequest request;
};

// The arguments after the program's name. --as-received may stand anywhere before "--"; after
// "--" every argument is a name, even one that begins with "-".
CommandLine read_command_line(std::span<const char* const> arguments);

// The stream's file name with its extension, if any, replaced by .png; a stream that is already
// called .png gets a second one, so its preview never overwrites it.
std::string default_png_path(const std::string& stream_path);

}  // namespace preview
