/*
 * Turns the arguments into a request to draw one stream, and derives the names of its pictures.
 * Options are acted on as they are met, while names are collected and checked after the loop. The
 * understood flag is set last, once both paths are filled in.
 */
#include "preview/command_line.h"

#include <string_view>
#include <vector>

namespace preview {

namespace {

constexpr std::string_view AS_RECEIVED_OPTION = "--as-received";
constexpr std::string_view HELP_OPTION = "--help";
constexpr std::string_view END_OF_OPTIONS = "--";
constexpr std::string_view PNG_EXTENSION = ".png";

}  // namespace

std::string default_png_path(const std::string& stream_path)
{
    return stream_path + std::string(PNG_EXTENSION);
}

std::string page_picture_path(const std::string& png_path, size_t page)
{
    // A name that is nothing but ".png" counts as having no extension. For page 2, "out.png" gives
    // "out-2.png", but ".png" gives ".png-2.png".
    const bool has_extension = png_path.size() > PNG_EXTENSION.size() && png_path.ends_with(PNG_EXTENSION);
    const std::string stem = has_extension ? png_path.substr(0, png_path.size() - PNG_EXTENSION.size()) : png_path;
    return stem + "-" + std::to_string(page) + std::string(PNG_EXTENSION);
}

CommandLine read_command_line(std::span<const char* const> arguments)
{
    CommandLine result;
    std::vector<std::string> names;
    bool options_ended = false;
    for (const char* argument : arguments) {
        const std::string_view text = argument;
        // Only the first "--" is consumed; a second one is taken as a name.
        if (!options_ended && text == END_OF_OPTIONS) {
            options_ended = true;
        } else if (!options_ended && text == AS_RECEIVED_OPTION) {
            result.request.orientation = Orientation::AS_RECEIVED;
        } else if (!options_ended && text == HELP_OPTION) {
            // A lone "-" is too short for this test and becomes a name.
            result.help_asked = true;
        } else if (!options_ended && text.size() > 1 && text[0] == '-') {
            // Returns at once, so "--help --x" leaves both help_asked and a complaint set.
            result.complaint = "unknown option " + std::string(text);
            return result;
        } else {
            names.emplace_back(text);
        }
    }
    // Tested before the names are counted, so that --help needs no stream.
    if (result.help_asked)
        return result;
    if (names.empty()) {
        result.complaint = "no stream named";
        return result;
    }
    if (names.size() > 2) {
        result.complaint = "too many names: " + names[2];
        return result;
    }
    if (names[0].empty() || (names.size() == 2 && names[1].empty())) {
        result.complaint = "an empty name";
        return result;
    }
    result.request.stream_path = names[0];
    result.request.png_named = names.size() == 2;
    result.request.png_path = result.request.png_named ? names[1] : default_png_path(names[0]);
    result.understood = true;
    return result;
}

}  // namespace preview
