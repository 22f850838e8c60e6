/*
 * Brings pictures into one form that tests can compare: a PNG file read back, or a test picture
 * blown up to its printed size. A file that cannot be read or decoded throws with libpng's own
 * message. The comparison returns words instead of a bool, so a failed check against an empty
 * string prints where the pictures part.
 */
#include "tests/preview/png_file.h"

#include <png.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace preview_tests {

Dots read_png(const std::string& path)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0)
        throw std::runtime_error("cannot read " + path + " as PNG: " + image.message);
    // Must be set between the two calls: the first fills in the file's own format, and the second
    // converts to whatever stands here. PNG_IMAGE_SIZE below also reads it, giving 3 bytes a dot.
    image.format = PNG_FORMAT_RGB;
    Dots dots{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
    if (png_image_finish_read(&image, nullptr, dots.rgb.data(), 0, nullptr) == 0)
        throw std::runtime_error("cannot decode " + path + ": " + image.message);
    return dots;
}

Dots magnified(const test_support::Picture& picture, int32_t scale)
{
    Dots dots{static_cast<uint32_t>(picture.width * scale), static_cast<uint32_t>(picture.height() * scale), {}};
    for (const auto& row : picture.rows)
        for (int32_t repeat_down = 0; repeat_down < scale; ++repeat_down)
            for (const test_support::Pixel& pixel : row)
                for (int32_t repeat_across = 0; repeat_across < scale; ++repeat_across)
                    dots.rgb.insert(dots.rgb.end(), {pixel.red, pixel.green, pixel.blue});
    return dots;
}

std::string first_difference(const Dots& expected, const Dots& actual)
{
    std::ostringstream text;
    if (expected.width != actual.width || expected.height != actual.height) {
        text << "expected " << expected.width << " x " << expected.height << " dots, found " << actual.width << " x "
             << actual.height;
        return text.str();
    }
    for (size_t i = 0; i < expected.rgb.size() && i < actual.rgb.size(); ++i) {
        if (expected.rgb[i] != actual.rgb[i]) {
            const size_t dot = i / 3;
            text << "first difference at dot (" << dot % expected.width << ", " << dot / expected.width
                 << ") from the top left, channel " << "RGB"[i % 3] << ": expected " << int{expected.rgb[i]}
                 << ", found " << int{actual.rgb[i]};
            return text.str();
        }
    }
    if (expected.rgb.size() != actual.rgb.size())
        return "sample buffers differ in length";
    return {};
}

}  // namespace preview_tests
