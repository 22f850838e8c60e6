#pragma once

#include <string>

#include "tests/support/bitmap_builder.h"

// The documents a user prints through CUPS, each made with the layout the checks of the printed
// pages rely on.

namespace cups_tests {

// A rectangle on a US Letter page (612 x 792 points), in PDF points from its bottom-left corner.
struct PointBox {
    double left, bottom, right, top;
};

// The two pages of the PDF, each box a little larger than what is drawn in it. Page 1: a title
// and a paragraph of text, the photo below them; page 2: a line of text at the top, and nothing
// where page 1 has its photo.
struct PdfLayout {
    static constexpr PointBox TITLE{72, 696, 368, 722};
    static constexpr PointBox PARAGRAPH{72, 578, 314, 666};
    static constexpr PointBox PHOTO{72, 180, 372, 405};
    static constexpr PointBox SECOND_PAGE_TEXT{72, 696, 300, 716};
    // Where nothing is drawn: between the text and the photo, and right of the photo.
    static constexpr PointBox BLANK_BETWEEN{72, 425, 560, 565};
    static constexpr PointBox BLANK_BESIDE{392, 150, 576, 405};
};

// A landscape photo, 320 x 240: a blue sky over green ground, a yellow sun at the top right,
// with grain.
test_support::Picture landscape_photo();

// The PDF of PdfLayout, written by Ghostscript from a PostScript program of the test's own.
void write_pdf(const std::string& path, const test_support::Picture& photo);

// Plain text of three pages split by form feeds; page N holds N lines in capitals and digits
// (no descenders), so that each line prints as one band of dark rows.
std::string three_page_text();

}  // namespace cups_tests
