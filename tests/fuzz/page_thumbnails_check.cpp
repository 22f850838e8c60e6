// The pages of a printer stream drawn small as its bytes pass (preview/page_thumbnails.h), as the
// application draws what the device takes. The input's first byte chooses the size of the pieces
// the bytes come in; the rest is the stream, of one page or several. For every input:
// - the pictures are the same whatever the pieces, to the dot;
// - each is at least one dot and at most the longest side each way, and holds exactly its dots;
// - where the stream reader reads every page as complete, or only the last cut off, each page
//   it read with a row is drawn, with the same rows, whole unless it was cut off, and the
//   drawing read on to the end.
#include <algorithm>
#include <span>
#include <vector>

#include "preview/page_thumbnails.h"
#include "printer/host/stream_parser.h"
#include "tests/fuzz/document_check.h"

namespace {

struct Drawn {
    std::vector<preview::PageThumbnail> pages;
    size_t pages_begun = 0;
    bool broken = false;
};

Drawn draw(std::span<const uint8_t> bytes, size_t piece_size)
{
    Drawn drawn;
    preview::PageThumbnails drawing([&drawn](const preview::PageThumbnail& page) { drawn.pages.push_back(page); });
    for (size_t at = 0; at < bytes.size(); at += piece_size)
        drawing.take(bytes.subspan(at, std::min(piece_size, bytes.size() - at)));
    drawing.end();
    drawn.pages_begun = drawing.pages_begun();
    drawn.broken = drawing.broken();
    return drawn;
}

}  // namespace

std::string check_document_input(const uint8_t* data, size_t size)
{
    if (size == 0)
        return {};
    const size_t piece_size = 1 + data[0] * 37u;
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    const Drawn whole = draw(bytes, std::max<size_t>(bytes.size(), 1));
    const Drawn pieces = draw(bytes, piece_size);

    if (whole.pages.size() != pieces.pages.size() || whole.broken != pieces.broken ||
        whole.pages_begun != pieces.pages_begun)
        return "in pieces of " + std::to_string(piece_size) + ": other pages than at once";
    for (size_t i = 0; i < whole.pages.size(); ++i) {
        const preview::PageThumbnail& a = whole.pages[i];
        const preview::PageThumbnail& b = pieces.pages[i];
        if (a.number != b.number || a.rows != b.rows || a.whole != b.whole || a.width != b.width ||
            a.height != b.height || a.rgb != b.rgb)
            return "in pieces of " + std::to_string(piece_size) + ": page " + std::to_string(a.number) + " differs";
        if (a.width == 0 || a.height == 0 || a.width > preview::PageThumbnail::LONGEST_SIDE ||
            a.height > preview::PageThumbnail::LONGEST_SIDE || a.rgb.size() != size_t{a.width} * a.height * 3)
            return "page " + std::to_string(a.number) + " is " + std::to_string(a.width) + " x " +
                   std::to_string(a.height) + " dots in " + std::to_string(a.rgb.size()) + " bytes";
    }

    const std::vector<printer_stream::ParsedPage> read = printer_stream::parse_pages(bytes);
    const bool readable = std::all_of(read.begin(), read.end() - 1, [](const printer_stream::ParsedPage& page) {
        return page.stream.end == printer_stream::StreamEnd::COMPLETE;
    }) && read.back().stream.end != printer_stream::StreamEnd::MALFORMED;
    // A stream with no set-up at all is not one page cut off but none.
    if (!readable || whole.pages_begun == 0)
        return {};
    if (whole.broken || whole.pages_begun != read.size())
        return "the reader reads " + std::to_string(read.size()) + " pages, the drawing " +
               std::to_string(whole.pages_begun) + (whole.broken ? ", broken" : "");
    size_t drawn = 0;
    for (size_t i = 0; i < read.size(); ++i) {
        const printer_stream::ParsedStream& page = read[i].stream;
        if (page.rows.empty())
            continue;
        if (drawn == whole.pages.size())
            return "page " + std::to_string(i + 1) + " was read with rows and not drawn";
        const preview::PageThumbnail& picture = whole.pages[drawn++];
        if (picture.number != i + 1 || picture.rows != page.rows.size() ||
            picture.whole != (page.end == printer_stream::StreamEnd::COMPLETE))
            return "page " + std::to_string(i + 1) + ": " + std::to_string(page.rows.size()) + " rows read, page " +
                   std::to_string(picture.number) + " drawn with " + std::to_string(picture.rows);
    }
    if (drawn != whole.pages.size())
        return "more pages drawn than read with rows";
    return {};
}
