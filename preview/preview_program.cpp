#include "preview/preview_program.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "preview/command_line.h"
#include "preview/png_writer.h"
#include "preview/preview_picture.h"
#include "preview/progress_line.h"
#include "preview/stream_file.h"
#include "printer/host/stream_parser.h"
#include "printer/printer_commands.h"

namespace preview {

using printer_stream::ParsedStream;
using printer_stream::parse_stream;
using printer_stream::StreamEnd;
using printer_stream::StreamProblem;
using printer_stream::StreamRow;

namespace {

constexpr char PROGRAM[] = "voltena-preview";
constexpr size_t MAGNIFICATIONS_LISTED = 4;

std::string width_summary(const std::vector<StreamRow>& rows)
{
    if (rows.empty())
        return "none";
    const auto [narrowest, widest] = std::minmax_element(
        rows.begin(), rows.end(), [](const StreamRow& a, const StreamRow& b) { return a.width < b.width; });
    if (narrowest->width == widest->width)
        return std::to_string(widest->width) + " pixels";
    return std::to_string(narrowest->width) + " to " + std::to_string(widest->width) + " pixels";
}

// Across x down, each magnification once, in the order they first appear.
std::string magnification_summary(const std::vector<StreamRow>& rows)
{
    std::vector<std::pair<int32_t, int32_t>> seen;
    for (const StreamRow& row : rows) {
        const std::pair ratio{row.horizontal, row.vertical};
        if (std::find(seen.begin(), seen.end(), ratio) == seen.end())
            seen.push_back(ratio);
    }
    if (seen.empty())
        return "none";
    // Appended piece by piece: a literal put before a temporary string (literal + string) is an
    // insert at its front, whose length the optimiser loses track of across the link.
    std::string text;
    for (size_t i = 0; i < seen.size() && i < MAGNIFICATIONS_LISTED; ++i) {
        if (i != 0)
            text += ", ";
        text += std::to_string(seen[i].first);
        text += " x ";
        text += std::to_string(seen[i].second);
    }
    if (seen.size() > MAGNIFICATIONS_LISTED) {
        text += " and ";
        text += std::to_string(seen.size() - MAGNIFICATIONS_LISTED);
        text += " more";
    }
    return text;
}

void print_summary(std::FILE* output, const PreviewRequest& request, const ParsedStream& parsed, size_t size)
{
    std::fprintf(output, "stream:        %s, %zu bytes%s\n", request.stream_path.c_str(), size,
                 parsed.end == StreamEnd::CUT_OFF ? ", cut off" : "");
    std::fprintf(output, "rows:          %zu%s\n", parsed.rows.size(),
                 parsed.end == StreamEnd::CUT_OFF ? " complete" : "");
    std::fprintf(output, "width:         %s\n", width_summary(parsed.rows).c_str());
    std::fprintf(output, "magnification: %s\n", magnification_summary(parsed.rows).c_str());
}

void print_problem(std::FILE* errors, const PreviewRequest& request, const ParsedStream& parsed)
{
    const StreamProblem& problem = parsed.problem;
    if (parsed.end == StreamEnd::MALFORMED) {
        std::fprintf(errors, "%s: %s: at offset %zu (0x%zX), in %s: expected %s, found %s%s%s\n", PROGRAM,
                     request.stream_path.c_str(), problem.offset, problem.offset, problem.place.c_str(),
                     problem.expected.c_str(), problem.found.c_str(), problem.note.empty() ? "" : "; ",
                     problem.note.c_str());
    } else {
        std::fprintf(errors, "%s: %s: cut off at offset %zu (0x%zX), in %s (expected %s): at least %llu more bytes "
                             "were needed\n",
                     PROGRAM, request.stream_path.c_str(), problem.offset, problem.offset, problem.place.c_str(),
                     problem.expected.c_str(), static_cast<unsigned long long>(problem.missing_bytes));
    }
}

// A pipe or a device has no name to make a picture's name from: /dev/stdin.png is no place for
// one, even when standard input is a file.
bool picture_can_be_named_after(const std::string& stream_path)
{
    std::error_code error;
    if (!std::filesystem::exists(stream_path, error))
        return true;  // reading it will say what is wrong
    const std::string absolute = std::filesystem::absolute(stream_path, error).lexically_normal().string();
    return std::filesystem::is_regular_file(stream_path, error) && absolute.rfind("/dev/", 0) != 0 &&
           absolute.rfind("/proc/", 0) != 0;
}

// Anything at the path, a dangling link included, is the user's.
bool something_is_at(const std::string& path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

bool same_file(const std::string& a, const std::string& b)
{
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

// Writes the picture and says where it went; false after saying why it could not.
bool write_picture(const PreviewRequest& request, std::span<const uint8_t> bytes, const ParsedStream& parsed,
                   std::FILE* output, std::FILE* errors)
{
    const PreviewPicture picture(bytes, parsed.rows, request.orientation);
    const uint64_t dots = picture.width() * picture.height();
    ProgressLine progress(errors, progress_worth_showing(dots, errors),
                          std::string(PROGRAM) + ": writing " + request.png_path);
    const std::string failure = write_png(
        request.png_path, request.png_named ? ExistingFile::REPLACE : ExistingFile::KEEP, picture.width(),
        picture.height(),
        [&picture](uint64_t y, std::span<uint8_t> line) { picture.draw_line(y, line); },
        [&progress](uint64_t done, uint64_t total) { progress.update(done, total); });
    progress.finish();
    if (!failure.empty()) {
        std::fprintf(errors, "%s: %s: %s\n", PROGRAM, request.png_path.c_str(), failure.c_str());
        return false;
    }
    std::fprintf(output, "picture:       %s, %llu x %llu dots%s%s\n", request.png_path.c_str(),
                 static_cast<unsigned long long>(picture.width()), static_cast<unsigned long long>(picture.height()),
                 request.orientation == Orientation::AS_RECEIVED ? ", as received" : "",
                 picture.width() > PRINTER_DOTS_PER_ROW ? ", wider than the printer's 1280 dots" : "");
    return true;
}

}  // namespace

int run_preview(std::span<const char* const> arguments, std::FILE* output, std::FILE* errors)
{
    const CommandLine command_line = read_command_line(arguments);
    if (command_line.help_asked) {
        std::fputs(HELP, output);
        return PREVIEW_WRITTEN;
    }
    if (!command_line.understood) {
        std::fprintf(errors, "%s: %s\n%s", PROGRAM, command_line.complaint.c_str(), USAGE);
        return PREVIEW_REFUSED;
    }
    const PreviewRequest& request = command_line.request;
    if (!request.png_named && !picture_can_be_named_after(request.stream_path)) {
        std::fprintf(errors, "%s: %s is not a file: name the picture\n%s", PROGRAM, request.stream_path.c_str(), USAGE);
        return PREVIEW_REFUSED;
    }
    // Only a picture named on the command line may replace a file.
    if (!request.png_named && something_is_at(request.png_path)) {
        std::fprintf(errors, "%s: %s exists already: name it to replace it, or name another picture\n%s", PROGRAM,
                     request.png_path.c_str(), USAGE);
        return PREVIEW_REFUSED;
    }
    if (same_file(request.stream_path, request.png_path)) {
        std::fprintf(errors, "%s: %s: the picture would overwrite the stream\n", PROGRAM, request.png_path.c_str());
        return PREVIEW_REFUSED;
    }

    std::vector<uint8_t> bytes;
    if (const std::string failure = read_whole_file(request.stream_path, bytes); !failure.empty()) {
        std::fprintf(errors, "%s: %s: %s\n", PROGRAM, request.stream_path.c_str(), failure.c_str());
        return PREVIEW_REFUSED;
    }

    const ParsedStream parsed = parse_stream(bytes);
    if (parsed.end == StreamEnd::MALFORMED) {
        print_problem(errors, request, parsed);
        return PREVIEW_REFUSED;
    }
    print_summary(output, request, parsed, bytes.size());
    if (parsed.end == StreamEnd::CUT_OFF)
        print_problem(errors, request, parsed);

    if (parsed.rows.empty()) {
        std::fprintf(output, "picture:       none, the stream has no %srow\n",
                     parsed.end == StreamEnd::CUT_OFF ? "complete " : "");
    } else if (!write_picture(request, bytes, parsed, output, errors)) {
        return PREVIEW_REFUSED;
    }
    return parsed.end == StreamEnd::CUT_OFF ? PREVIEW_CUT_OFF : PREVIEW_WRITTEN;
}

}  // namespace preview
