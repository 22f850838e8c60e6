/*
 * Runs the preview from its command-line arguments to an exit code: it reads the whole stream
 * file, splits it into pages, prints a summary to output and problems to errors, and writes pages
 * as PNG files. run_preview settles the arguments and the input, then hands over to
 * preview_one_page or preview_pages. Both check picture names before drawing, and both draw
 * through write_picture, which joins PreviewPicture's lines to write_png. The pictures are drawn
 * straight from the bytes that run_preview holds, so these must stay unchanged until it returns.
 */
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

using printer_stream::ParsedPage;
using printer_stream::ParsedStream;
using printer_stream::parse_pages;
using printer_stream::StreamEnd;
using printer_stream::StreamProblem;
using printer_stream::StreamRow;

namespace {

constexpr char PROGRAM[] = "voltena-preview";
// Further magnifications are only counted, which keeps the summary on one line.
constexpr size_t MAGNIFICATIONS_LISTED = 4;

std::string width_summary(const std::vector<StreamRow>& rows)
{
    // Must come first: for an empty range minmax_element returns end iterators, which the code
    // below would read through.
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
        // A linear search over the few pairs keeps them in order of first appearance, which a
        // sorted set would lose.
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
    // Six different magnifications give four pairs and then " and 2 more".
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

// page_name: "page 2: " when the capture holds several pages, otherwise empty.
void print_problem(std::FILE* errors, const PreviewRequest& request, const std::string& page_name,
                   const ParsedStream& parsed)
{
    // Only for a stream that is MALFORMED or CUT_OFF: whatever is not MALFORMED is worded as cut
    // off, so callers test the end before coming here.
    const StreamProblem& problem = parsed.problem;
    if (parsed.end == StreamEnd::MALFORMED) {
        std::fprintf(errors, "%s: %s: %sat offset %zu (0x%zX), in %s: expected %s, found %s%s%s\n", PROGRAM,
                     request.stream_path.c_str(), page_name.c_str(), problem.offset, problem.offset,
                     problem.place.c_str(), problem.expected.c_str(), problem.found.c_str(),
                     problem.note.empty() ? "" : "; ", problem.note.c_str());
    } else {
        std::fprintf(errors,
                     "%s: %s: %scut off at offset %zu (0x%zX), in %s (expected %s): at least %llu more bytes "
                     "were needed\n",
                     PROGRAM, request.stream_path.c_str(), page_name.c_str(), problem.offset, problem.offset,
                     problem.place.c_str(), problem.expected.c_str(),
                     static_cast<unsigned long long>(problem.missing_bytes));
    }
}

// A pipe or a device has no name to make a picture's name from: /dev/stdin.png is no place for
// one, even when standard input is a file.
bool picture_can_be_named_after(const std::string& stream_path)
{
    // With an error_code the filesystem calls do not throw; exists and is_regular_file answer
    // false on failure.
    std::error_code error;
    if (!std::filesystem::exists(stream_path, error))
        return true;  // reading it will say what is wrong
    // The path is made absolute and its dots are removed, but links are not followed:
    // "/tmp/../dev/stdin" becomes "/dev/stdin" and keeps its prefix even if it leads to a regular
    // file. rfind with position 0 tests only the start of the text.
    const std::string absolute = std::filesystem::absolute(stream_path, error).lexically_normal().string();
    return std::filesystem::is_regular_file(stream_path, error) && absolute.rfind("/dev/", 0) != 0 &&
           absolute.rfind("/proc/", 0) != 0;
}

// Anything at the path, a dangling link included, is the user's.
bool something_is_at(const std::string& path)
{
    std::error_code error;
    // symlink_status looks at the link itself, where a plain exists would follow it and report a
    // dangling link as absent. A path that cannot be examined counts as free here; write_png's
    // exclusive creation still guards it.
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

bool same_file(const std::string& a, const std::string& b)
{
    std::error_code error;
    // Compares the files themselves, not their names, so a link to the stream is recognised too. A
    // picture that does not exist yet gives false.
    return std::filesystem::equivalent(a, b, error) && !error;
}

// Writes the picture of rows to png_path; returns where it went and how large it is ("PATH, W x
// H dots, ..."), or an empty text after saying why it could not.
std::string write_picture(const PreviewRequest& request, const std::string& png_path, std::span<const uint8_t> bytes,
                          std::span<const StreamRow> rows, std::FILE* errors)
{
    // Borrows bytes and rows, which outlive it because write_png has finished with the picture
    // before this function returns.
    const PreviewPicture picture(bytes, rows, request.orientation);
    const uint64_t dots = picture.width() * picture.height();
    ProgressLine progress(errors, progress_worth_showing(dots, errors), std::string(PROGRAM) + ": writing " + png_path);
    // KEEP covers the time since picture_name_is_free looked: a file that has appeared at an
    // unasked-for name meanwhile makes the write fail instead of being replaced.
    const std::string failure = write_png(
        png_path, request.png_named ? ExistingFile::REPLACE : ExistingFile::KEEP, picture.width(), picture.height(),
        [&picture](uint64_t y, std::span<uint8_t> line) { picture.draw_line(y, line); },
        [&progress](uint64_t done, uint64_t total) { progress.update(done, total); });
    // Comes before the failure message, as both write to errors.
    progress.finish();
    if (!failure.empty()) {
        std::fprintf(errors, "%s: %s: %s\n", PROGRAM, png_path.c_str(), failure.c_str());
        return {};
    }
    std::string description = png_path;
    description += ", ";
    description += std::to_string(picture.width());
    description += " x ";
    description += std::to_string(picture.height());
    description += " dots";
    if (request.orientation == Orientation::AS_RECEIVED)
        description += ", as received";
    // The number in the text is written out, not taken from PRINTER_DOTS_PER_ROW, so the two have
    // to be changed together.
    if (picture.width() > PRINTER_DOTS_PER_ROW)
        description += ", wider than the printer's 1280 dots";
    return description;
}

// Refuses, after saying why, a picture name that is taken or that names the stream.
bool picture_name_is_free(const PreviewRequest& request, const std::string& png_path, std::FILE* errors)
{
    // Only a picture named on the command line may replace a file.
    if (!request.png_named && something_is_at(png_path)) {
        std::fprintf(errors, "%s: %s exists already: name it to replace it, or name another picture\n%s", PROGRAM,
                     png_path.c_str(), USAGE);
        return false;
    }
    // Applies to a picture named on the command line as well: REPLACE opens the file with "wb",
    // which empties it, and the stream would be lost.
    if (same_file(request.stream_path, png_path)) {
        std::fprintf(errors, "%s: %s: the picture would overwrite the stream\n", PROGRAM, png_path.c_str());
        return false;
    }
    return true;
}

// A lone page's stream: its summary, and its picture under the name asked for.
int preview_one_page(const PreviewRequest& request, std::span<const uint8_t> bytes, const ParsedStream& parsed,
                     std::FILE* output, std::FILE* errors)
{
    // Checked before anything is printed, and even when the stream turns out to have no row to
    // draw.
    if (!picture_name_is_free(request, request.png_path, errors))
        return PREVIEW_REFUSED;
    if (parsed.end == StreamEnd::MALFORMED) {
        print_problem(errors, request, "", parsed);
        return PREVIEW_REFUSED;
    }
    print_summary(output, request, parsed, bytes.size());
    if (parsed.end == StreamEnd::CUT_OFF)
        print_problem(errors, request, "", parsed);

    // Having no row is not a failure: the exit code below still depends only on whether the stream
    // was cut off.
    if (parsed.rows.empty()) {
        std::fprintf(output, "picture:       none, the stream has no %srow\n",
                     parsed.end == StreamEnd::CUT_OFF ? "complete " : "");
    } else if (const std::string picture = write_picture(request, request.png_path, bytes, parsed.rows, errors);
               !picture.empty()) {
        std::fprintf(output, "picture:       %s\n", picture.c_str());
    } else {
        return PREVIEW_REFUSED;
    }
    return parsed.end == StreamEnd::CUT_OFF ? PREVIEW_CUT_OFF : PREVIEW_WRITTEN;
}

// Decides both which picture names are checked and which pages are drawn, so preview_pages writes
// no picture whose name it has not checked. A page cut off is drawn if it has at least one row.
bool is_drawn(const ParsedPage& page)
{
    return page.stream.end != StreamEnd::MALFORMED && !page.stream.rows.empty();
}

// A capture of several pages: a line for each page, and each page's picture under the name asked
// for with the page's number added. A damaged page is reported as a lone stream's problem is,
// with its offset in the capture, the pages before it drawn.
int preview_pages(const PreviewRequest& request, std::span<const uint8_t> bytes, const std::vector<ParsedPage>& pages,
                  std::FILE* output, std::FILE* errors)
{
    // All names are checked before the first picture is written, so a taken name refuses the whole
    // capture and does not leave half of its pictures behind.
    for (size_t i = 0; i < pages.size(); ++i)
        if (is_drawn(pages[i]) && !picture_name_is_free(request, page_picture_path(request.png_path, i + 1), errors))
            return PREVIEW_REFUSED;

    // pages must not be empty, since back() needs an element.
    const StreamEnd last_end = pages.back().stream.end;
    std::fprintf(output, "stream:        %s, %zu bytes, %zu pages%s\n", request.stream_path.c_str(), bytes.size(),
                 pages.size(),
                 last_end == StreamEnd::CUT_OFF   ? ", the last cut off"
                 : last_end == StreamEnd::MALFORMED ? ", the last damaged"
                                                    : "");
    for (size_t i = 0; i < pages.size(); ++i) {
        const ParsedPage& page = pages[i];
        const ParsedStream& parsed = page.stream;
        const std::string number = std::to_string(i + 1);
        std::string line = "page " + number + ":";
        // Pads to the 15 characters of the "stream:" label so that the values line up: "page 1:"
        // has 7 and gets 8 spaces. The max keeps at least one space after a very long page number.
        line.resize(std::max(line.size() + 1, sizeof "stream:        " - 1), ' ');
        line += std::to_string(page.end - page.offset) + " bytes at offset " + std::to_string(page.offset);
        if (parsed.end == StreamEnd::MALFORMED) {
            std::fprintf(output, "%s, damaged: not drawn\n", line.c_str());
            print_problem(errors, request, "page " + number + ": ", parsed);
            // Ends the loop, not the function: the pages before this one are already drawn, and
            // the exit code is still chosen below.
            break;
        }
        line += parsed.end == StreamEnd::CUT_OFF ? ", cut off, " : ", ";
        line += std::to_string(parsed.rows.size()) + (parsed.end == StreamEnd::CUT_OFF ? " rows complete" : " rows");
        line += ", width " + width_summary(parsed.rows) + ", magnification " + magnification_summary(parsed.rows);
        // The line is printed only once the picture is written, because its end says where the
        // picture went. write_picture gets the whole capture's bytes, not just this page's part.
        if (!is_drawn(page)) {
            std::fprintf(output, "%s; picture none\n", line.c_str());
        } else if (const std::string picture = write_picture(request, page_picture_path(request.png_path, i + 1),
                                                             bytes, parsed.rows, errors);
                   !picture.empty()) {
            std::fprintf(output, "%s; picture %s\n", line.c_str(), picture.c_str());
        } else {
            // A failed write stops the run at this page; pictures already written for earlier
            // pages stay.
            return PREVIEW_REFUSED;
        }
        if (parsed.end == StreamEnd::CUT_OFF)
            print_problem(errors, request, "page " + number + ": ", parsed);
    }
    // A damaged last page also gives PREVIEW_CUT_OFF here, whereas preview_one_page refuses a lone
    // malformed page.
    return last_end == StreamEnd::COMPLETE ? PREVIEW_WRITTEN : PREVIEW_CUT_OFF;
}

}  // namespace

int run_preview(std::span<const char* const> arguments, std::FILE* output, std::FILE* errors)
{
    const CommandLine command_line = read_command_line(arguments);
    // Help is answered before the complaint is looked at, so asking for it succeeds even if the
    // rest of the command line was not understood.
    if (command_line.help_asked) {
        std::fputs(HELP, output);
        return PREVIEW_WRITTEN;
    }
    if (!command_line.understood) {
        std::fprintf(errors, "%s: %s\n%s", PROGRAM, command_line.complaint.c_str(), USAGE);
        return PREVIEW_REFUSED;
    }
    const PreviewRequest& request = command_line.request;
    // Only a picture name derived from the stream's needs this test; with a picture named, a pipe
    // or device can be read.
    if (!request.png_named && !picture_can_be_named_after(request.stream_path)) {
        std::fprintf(errors, "%s: %s is not a file: name the picture\n%s", PROGRAM, request.stream_path.c_str(), USAGE);
        return PREVIEW_REFUSED;
    }
    // Declared at this level because the pages are drawn from it until the function returns.
    std::vector<uint8_t> bytes;
    if (const std::string failure = read_whole_file(request.stream_path, bytes); !failure.empty()) {
        std::fprintf(errors, "%s: %s: %s\n", PROGRAM, request.stream_path.c_str(), failure.c_str());
        return PREVIEW_REFUSED;
    }
    const std::vector<ParsedPage> pages = parse_pages(bytes);
    // A lone page keeps the picture name exactly as asked for; only captures of several pages get
    // numbered names.
    if (pages.size() == 1)
        return preview_one_page(request, bytes, pages.front().stream, output, errors);
    return preview_pages(request, bytes, pages, output, errors);
}

}  // namespace preview
