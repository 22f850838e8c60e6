/*
 * Drives one page from set-up to closing, pulling rows one at a time from the caller's source.
 */
#include "printer/page_loop.h"

PageEnd send_page(CommandStream& stream, const PageRows& rows)
{
    // Made once, before the loop, as all rows share one width and scale.
    make_row_command(stream, rows.width, scale_for_width(rows.width));
    PageEnd end = PageEnd::WHOLE;
    send_setup_sequence(stream);
    for (int32_t row = 0; row < rows.count; ++row) {
        if (rows.stop(rows.source, row)) {
            end = PageEnd::STOPPED;
            break;
        }
        // Sent before the next call, which may invalidate these planes.
        const ColorPlanes* const planes = rows.row(rows.source, row);
        if (planes == nullptr) {
            end = PageEnd::ROW_MISSING;
            break;
        }
        send_row_as_made(stream, rows.width, *planes);
    }
    send_closing_sequence(stream);
    return end;
}
