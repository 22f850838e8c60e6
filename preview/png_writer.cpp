#include "preview/png_writer.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace preview {

namespace {

// libpng reports a failure by calling the error function, which must not return: it leaves
// through the jump buffer, so the failure text is kept where write_png can find it.
struct ErrorText {
    char text[200] = "";
};

void keep_error(png_structp png, png_const_charp message)
{
    auto* error = static_cast<ErrorText*>(png_get_error_ptr(png));
    std::snprintf(error->text, sizeof error->text, "%s", message);
    png_longjmp(png, 1);
}

void ignore_warning(png_structp, png_const_charp) {}

// Everything libpng may jump out of lives in this function, whose locals are all plain values,
// so the jump skips nothing that needs cleaning up.
bool write_lines(png_structp png, png_infop info, png_uint_32 width, png_uint_32 height, uint8_t* line,
                 size_t line_size, const LineSource* draw_line, const LineProgress* progress)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (png_uint_32 y = 0; y < height; ++y) {
        (*draw_line)(y, std::span<uint8_t>(line, line_size));
        png_write_row(png, line);
        if (*progress)
            (*progress)(y + 1, height);
    }
    png_write_end(png, info);
    return true;
}

}  // namespace

std::string write_png(const std::string& path, ExistingFile existing, uint64_t width, uint64_t height,
                      const LineSource& draw_line, const LineProgress& progress, int compression_level)
{
    if (width == 0 || height == 0)
        return "a PNG picture needs at least one line of one dot";
    if (width > PNG_LARGEST_SIDE || height > PNG_LARGEST_SIDE)
        return "the picture, " + std::to_string(width) + " x " + std::to_string(height) +
               " dots, is larger than a PNG file can hold";
    std::vector<uint8_t> line(static_cast<size_t>(width) * 3);

    // "x": glibc's exclusive creation, O_EXCL.
    FILE* file = std::fopen(path.c_str(), existing == ExistingFile::KEEP ? "wbx" : "wb");
    if (file == nullptr)
        return std::strerror(errno);
    ErrorText error;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, keep_error, ignore_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool written = false;
    if (info != nullptr) {
        png_init_io(png, file);
        // The default limits are for reading untrusted files; this picture's size is known.
        png_set_user_limits(png, PNG_LARGEST_SIDE, PNG_LARGEST_SIDE);
        png_set_compression_level(png, compression_level);
        written = write_lines(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                              line.data(), line.size(), &draw_line, &progress);
    } else {
        std::snprintf(error.text, sizeof error.text, "libpng could not start");
    }
    png_destroy_write_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr);

    const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
    const int flush_error = errno;
    const bool closed = std::fclose(file) == 0;
    if (written && flushed && closed)
        return {};
    std::remove(path.c_str());
    if (!written)
        return error.text;
    return std::strerror(flushed ? errno : flush_error);
}

}  // namespace preview
