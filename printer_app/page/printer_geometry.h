#pragma once

#include <cstdint>

#include "printer/printer_commands.h"

namespace printer_app {

// The printer's page as the application sees it. The printer's dot pitch is not known from the
// printer itself: it is taken to be 1/150 inch, so its 1280-dot row is 8.53 inches, just wider
// than US Letter (1275 dots) and A4 (1240 dots).
inline constexpr int PRINTER_DOTS_PER_INCH = 150;
// Draft pages are rasterised at half that and magnified by 2 in the printer: a quarter of the
// bytes for the same page.
inline constexpr int DRAFT_DOTS_PER_INCH = 75;

// Where the printer cannot be relied on to print, in hundredths of a millimetre (a quarter inch)
// on every side. Pages are not borderless, so pictures are scaled to fit inside, never cropped.
inline constexpr int PAGE_MARGIN = 635;

struct MediaSize {
    const char* pwg_name;
    int width;   // hundredths of a millimetre
    int length;  // hundredths of a millimetre
};

// Both fit the printer's row at its dot pitch, and at 75 dots per inch each fits half of it, so
// the magnification rule of the command stream prints them at their true size in both modes.
inline constexpr MediaSize SUPPORTED_MEDIA[] = {
    {"na_letter_8.5x11in", 21590, 27940},
    {"iso_a4_210x297mm", 21000, 29700},
};

inline constexpr int dots_for_length(int hundredths_of_mm, int dots_per_inch)
{
    return hundredths_of_mm * dots_per_inch / 2540;
}

inline constexpr int longest_page_in_lines()
{
    int longest = 0;
    for (const MediaSize& media : SUPPORTED_MEDIA) {
        const int lines = dots_for_length(media.length, PRINTER_DOTS_PER_INCH) + 1;
        longest = lines > longest ? lines : longest;
    }
    return longest;
}

// The most lines a page may have: the longest supported page at the printer's resolution. A
// page is buffered whole, so this and the printer's row bound the memory of a job.
inline constexpr uint32_t PAGE_LINE_CAPACITY = longest_page_in_lines();

// The magnification that prints a page of that resolution at the printer's dot pitch: 1 at 150,
// 2 at 75, 0 for any other resolution.
inline constexpr int magnification_for_resolution(int dots_per_inch)
{
    if (dots_per_inch == PRINTER_DOTS_PER_INCH)
        return 1;
    if (dots_per_inch == DRAFT_DOTS_PER_INCH)
        return 2;
    return 0;
}

}  // namespace printer_app
