#include "job/print_job.h"

#include <stdint.h>

#include "job/bmp_header.h"
#include "job/job_messages.h"
#include "common/console_print.h"
#include "common/input_file.h"
#include "port/platform/keyboard.h"
#include "port/printer_port.h"
#include "printer/command_stream.h"

namespace {

inline constexpr char DOSV_MARKER[] = "VOLTENAX";
inline constexpr uint8_t KEY_ESC = 27;
inline constexpr uint16_t BYTES_PER_PIXEL = 3;

ColorPlanes g_color_planes;

bool contains(const char* text, const char* marker)
{
    for (; *text != '\0'; ++text) {
        int i = 0;
        while (marker[i] != '\0' && text[i] == marker[i])
            ++i;
        if (marker[i] == '\0')
            return true;
    }
    return false;
}

int refuse(const char* message)
{
    input_file_close();
    console_print(ConsoleStream::ERROR, "%s", message);
    return JOB_REFUSED;
}

// A refusal whose message quotes the header field's value.
int refuse_value(const char* message, int32_t value)
{
    input_file_close();
    console_print(ConsoleStream::ERROR, message, static_cast<long>(value));
    return JOB_REFUSED;
}

// Reads one row of width pixels, each stored blue, green, red, into the planes. Each pixel is
// one three-byte item of the buffered file; all that the buffer holds whole come in one go.
bool read_pixel_row(int32_t width, ColorPlanes& planes)
{
    for (int32_t k = 0; k < width;) {
        uint16_t count = 0;
        const uint8_t* pixel = input_file_take_items(BYTES_PER_PIXEL, static_cast<uint16_t>(width - k), count);
        if (pixel == nullptr)
            return false;
        for (const int32_t end = k + count; k < end; ++k, pixel += BYTES_PER_PIXEL) {
            planes.blue[k] = pixel[0];
            planes.green[k] = pixel[1];
            planes.red[k] = pixel[2];
        }
    }
    return true;
}

// Rows are stored padded to a multiple of 4 bytes.
int32_t row_padding(int32_t width)
{
    const int32_t remainder = BYTES_PER_PIXEL * width % 4;
    return remainder == 0 ? 0 : 4 - remainder;
}

// Sends the rows bottom row first, the order of a picture stored bottom-up. A bottom-up file is
// read straight through; a top-down one is read from its last row back to its first. False when
// a row could not be read.
bool print_rows(const BmpFileHeader& file_header, const BmpInfoBlock& info, int16_t scale)
{
    const int32_t width = info.biWidth;
    const bool top_down = info.biHeight < 0;
    const int32_t row_count = top_down ? -info.biHeight : info.biHeight;
    const int32_t padding = row_padding(width);
    const FileOffset stored_row_length = static_cast<FileOffset>(BYTES_PER_PIXEL * width + padding);

    for (int32_t row = 0; row < row_count; ++row) {
        // One key per row at most; a two-code key is taken over two rows.
        const bool escape = key_waiting() && read_key() == KEY_ESC;
        console_print(ConsoleStream::OUTPUT, PROGRESS_LINE, static_cast<long>(row));
        if (escape)
            break;

        if (top_down) {
            const auto stored_index = static_cast<FileOffset>(row_count - 1 - row);
            input_file_seek_to(file_header.bfOffBits + stored_index * stored_row_length);
        }
        if (!read_pixel_row(width, g_color_planes)) {
            console_print(ConsoleStream::ERROR, "%s", PIXEL_READ_ERROR);
            return false;
        }
        if (!top_down && padding != 0)
            input_file_skip(static_cast<uint32_t>(padding));
        send_row(width, scale, g_color_planes);
    }
    return true;
}

}  // namespace

int print_job(int argc, const char* const* argv)
{
    console_print(ConsoleStream::OUTPUT, "%s", BANNER);
    const char* const program_path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    if (contains(program_path, DOSV_MARKER)) {
        console_print(ConsoleStream::OUTPUT, "%s", MODE_LINE_DOSV);
        g_machine_mode = MODE_DOSV;
    } else {
        console_print(ConsoleStream::OUTPUT, "%s", MODE_LINE_PC98);
        g_machine_mode = MODE_PC98;
    }
    if (argc < 2)
        return JOB_REFUSED;

    const char* const bitmap_path = argv[1];
    if (!input_file_open(bitmap_path)) {
        console_print(ConsoleStream::ERROR, FILE_OPEN_ERROR, bitmap_path);
        return JOB_REFUSED;
    }

    uint8_t file_header_bytes[BMP_FILE_HEADER_SIZE];
    if (!input_file_read(file_header_bytes, BMP_FILE_HEADER_SIZE))
        return refuse(FILE_READ_ERROR);
    const BmpFileHeader file_header = decode_file_header(file_header_bytes);
    if (file_header.bfType != BMP_SIGNATURE)
        return refuse(NOT_BMP_FILE);

    uint8_t info_block_bytes[BMP_INFO_BLOCK_SIZE];
    if (!input_file_read(info_block_bytes, BMP_INFO_BLOCK_SIZE))
        return refuse(FILE_READ_ERROR);
    const BmpInfoBlock info = decode_info_block(info_block_bytes);
    if (info.biCompression != 0)
        return refuse(COMPRESSED_NOT_SUPPORTED);
    if (info.biPlanes != 1)
        return refuse(MULTIPLANE_NOT_SUPPORTED);
    if (info.biBitCount != 24)
        return refuse(ONLY_24BIT_SUPPORTED);

    console_print(ConsoleStream::OUTPUT, FILE_SIZE_LINE, static_cast<long>(file_header.bfSize),
                  static_cast<unsigned long>(static_cast<uint32_t>(file_header.bfSize)));
    console_print(ConsoleStream::OUTPUT, SIZE_LINE, static_cast<long>(info.biWidth),
                  static_cast<long>(info.biHeight));

    // The planes hold at most PLANE_CAPACITY pixels, and the scale is defined only from 1 up.
    if (info.biWidth < 1 || info.biWidth > PLANE_CAPACITY)
        return refuse_value(WIDTH_NOT_SUPPORTED, info.biWidth);
    // The one height whose row count has no positive value.
    if (info.biHeight == INT32_MIN)
        return refuse_value(HEIGHT_NOT_SUPPORTED, info.biHeight);

    const int16_t scale = scale_for_width(info.biWidth);
    input_file_seek_to(file_header.bfOffBits);
    if (g_machine_mode == MODE_DOSV)
        dosv_find_port();

    send_setup_sequence();
    const bool rows_read = print_rows(file_header, info, scale);
    send_closing_sequence();
    input_file_close();
    return rows_read ? JOB_COMPLETED : JOB_INCOMPLETE;
}
