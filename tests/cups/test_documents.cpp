/*
 * Makes the sample documents: a computed picture, a two-page PDF and a plain text. The picture and
 * the text come out the same on each run, so printed pages can be compared with them. write_pdf()
 * draws whatever picture it is given into PdfLayout::PHOTO, by writing a PostScript program beside
 * the PDF and running Ghostscript on it.
 */
#include "tests/cups/test_documents.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "tests/support/child_process.h"

namespace cups_tests {

using test_support::Picture;
using test_support::Pixel;

namespace {

// Without the limit, a sun pixel of 255 + 12 = 267 would wrap to 11 and print as a dark speck.
uint8_t clamped(int value)
{
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

}  // namespace

Picture landscape_photo()
{
    constexpr int32_t WIDTH = 320, HEIGHT = 240, HORIZON = 144;
    Picture photo{WIDTH, {}};
    uint32_t seed = 12345;
    // The remainder is 0 to 24, so the grain runs from -12 to 12. The upper bits are used because
    // the low bits of such a generator repeat quickly.
    auto grain = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) % 25) - 12;
    };
    for (int32_t y = 0; y < HEIGHT; ++y) {
        std::vector<Pixel> row;
        for (int32_t x = 0; x < WIDTH; ++x) {
            const int dx = x - 250, dy = y - 55;
            // One value serves all three channels, so the grain changes the brightness and hardly
            // the hue.
            const int g = grain();
            // Tested before the sky, which would otherwise cover the sun; its rows, 30 to 80, all
            // lie above the horizon.
            if (dx * dx + dy * dy < 26 * 26)
                row.push_back({clamped(255 + g), clamped(215 + g), clamped(60 + g)});
            else if (y < HORIZON)
                row.push_back({clamped(60 + 80 * y / HORIZON + g), clamped(120 + 60 * y / HORIZON + g),
                               clamped(210 + 30 * y / HORIZON + g)});
            else
                row.push_back({clamped(50 + g), clamped(130 - (y - HORIZON) / 3 + g), clamped(40 + g)});
        }
        photo.rows.push_back(std::move(row));
    }
    return photo;
}

void write_pdf(const std::string& path, const Picture& photo)
{
    const std::string program = path + ".ps";
    {
        // The inner block closes the stream, so the whole program is on disk before Ghostscript
        // opens it.
        std::ofstream ps(program);
        ps << "%!PS\n<< /PageSize [612 792] >> setpagedevice\n"
              "/Helvetica-Bold findfont 28 scalefont setfont\n"
              "72 700 moveto (Printed through CUPS) show\n"
              "/Helvetica findfont 18 scalefont setfont\n"
              "72 650 moveto (A driverless queue turns this page) show\n"
              "72 628 moveto (into raster, and the application) show\n"
              "72 606 moveto (into the printer's own command) show\n"
              "72 584 moveto (stream, bottom row first.) show\n";
        // The photo fills PdfLayout::PHOTO, its first row at the top.
        const PointBox& box = PdfLayout::PHOTO;
        // The box is 300 x 225 points, the same 4:3 shape as a 320 x 240 picture, so that one is
        // not stretched. The negative height in ImageMatrix puts row 0 at the top of the box.
        ps << "gsave " << box.left << ' ' << box.bottom << " translate " << box.right - box.left << ' '
           << box.top - box.bottom << " scale /DeviceRGB setcolorspace\n"
           << "<< /ImageType 1 /Width " << photo.width << " /Height " << photo.height()
           << " /BitsPerComponent 8 /Decode [0 1 0 1 0 1] /ImageMatrix [" << photo.width << " 0 0 "
           << -photo.height() << " 0 " << photo.height()
           << "] /DataSource currentfile /ASCIIHexDecode filter >> image\n";
        char hex[8];
        // Counts on across rows and breaks the line after every 12 pixels, or 72 digits; the hex
        // filter skips white space, so breaks need not match row ends.
        int in_line = 0;
        for (const std::vector<Pixel>& row : photo.rows) {
            for (const Pixel& pixel : row) {
                std::snprintf(hex, sizeof hex, "%02x%02x%02x", pixel.red, pixel.green, pixel.blue);
                ps << hex;
                if (++in_line % 12 == 0)
                    ps << '\n';
            }
        }
        // The > ends the hex data, and the interpreter then reads on as program text.
        ps << ">\ngrestore showpage\n"
              "/Helvetica findfont 18 scalefont setfont\n"
              "72 700 moveto (The second page, text alone) show showpage\n";
        if (!ps)
            throw std::runtime_error("cannot write " + program);
    }
    // -dBATCH makes Ghostscript exit after the program and -dNOPAUSE stops it prompting after each
    // page; otherwise it would wait for input.
    const test_support::ChildOutcome made = test_support::run_child(
        {.executable = GHOSTSCRIPT_PROGRAM,
         .arguments = {"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-sOutputFile=" + path,
                       program},
         .time_limit = std::chrono::seconds(60)});
    if (made.status != test_support::ExitStatus::exited(0))
        throw std::runtime_error("Ghostscript made no PDF: " + made.standard_error + made.standard_output);
}

std::string three_page_text()
{
    std::string text;
    for (int page = 1; page <= 3; ++page) {
        // The form feed goes between pages only, so no empty fourth page follows.
        if (page > 1)
            text += '\f';
        for (int line = 1; line <= page; ++line)
            text += "PAGE " + std::to_string(page) + " LINE " + std::to_string(line) + " OF THE TEXT FILE\n";
    }
    return text;
}

}  // namespace cups_tests
