// A build step: draws the application's icons from the sample picture's test card and writes
// them, as PNG files, into a C++ source the application is built with.
//
// Usage: make_icon_sources SAMPLE.bmp OUTPUT.cpp [PNG-DIRECTORY]
// With a PNG directory the icons are also written there as icon-SIZE.png, to be looked at.
//
// Each icon is a transparent square of one of the sizes PAPPL serves (48, 128 and 512 pixels)
// with the card scaled to its width and centred; a pixel of the icon is the average of the card
// area it covers, so bars keep their colours and edges blend by the share of each side.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Rgb {
    double red = 0, green = 0, blue = 0;
};

struct Card {
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;  // top row first
    const Rgb& at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

uint32_t little_endian(const std::vector<uint8_t>& bytes, size_t offset, int length)
{
    if (offset + static_cast<size_t>(length) > bytes.size())
        throw std::runtime_error("the picture is cut short at byte " + std::to_string(bytes.size()));
    uint32_t value = 0;
    for (int i = length - 1; i >= 0; --i)
        value = value << 8 | bytes[offset + static_cast<size_t>(i)];
    return value;
}

// An uncompressed 24-bit BMP with a 40-byte info header, either row order.
Card read_card(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open " + path);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M')
        throw std::runtime_error(path + " is not a BMP picture");
    const uint32_t pixel_offset = little_endian(bytes, 10, 4);
    const auto width = static_cast<int32_t>(little_endian(bytes, 18, 4));
    const auto stored_height = static_cast<int32_t>(little_endian(bytes, 22, 4));
    if (little_endian(bytes, 28, 2) != 24 || little_endian(bytes, 30, 4) != 0)
        throw std::runtime_error(path + " is not an uncompressed 24-bit BMP picture");
    if (width < 1 || width > 4096 || stored_height == 0 || stored_height < -4096 || stored_height > 4096)
        throw std::runtime_error(path + " has a size this step does not take");
    Card card;
    card.width = width;
    card.height = stored_height < 0 ? -stored_height : stored_height;
    const size_t row_length = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
    card.pixels.resize(static_cast<size_t>(card.width) * static_cast<size_t>(card.height));
    for (int y = 0; y < card.height; ++y) {
        const int stored_row = stored_height < 0 ? y : card.height - 1 - y;
        const size_t row = pixel_offset + static_cast<size_t>(stored_row) * row_length;
        for (int x = 0; x < card.width; ++x) {
            const size_t pixel = row + static_cast<size_t>(x) * 3;
            Rgb& out = card.pixels[static_cast<size_t>(y * card.width + x)];
            out.blue = little_endian(bytes, pixel, 1);
            out.green = little_endian(bytes, pixel + 1, 1);
            out.red = little_endian(bytes, pixel + 2, 1);
        }
    }
    return card;
}

// How much of card pixel i the span [start, end) of card coordinates covers.
double coverage(int i, double start, double end)
{
    const double low = start > i ? start : i;
    const double high = end < i + 1 ? end : i + 1;
    return high > low ? high - low : 0;
}

// The icon as RGBA rows, top first.
std::vector<uint8_t> draw_icon(const Card& card, int size)
{
    std::vector<uint8_t> rgba(static_cast<size_t>(size) * static_cast<size_t>(size) * 4, 0);
    const double scale = static_cast<double>(card.width) / size;  // card pixels per icon pixel
    const int picture_height = static_cast<int>(card.height / scale + 0.5);
    const int top = (size - picture_height) / 2;
    for (int y = 0; y < picture_height; ++y) {
        const double y_start = y * static_cast<double>(card.height) / picture_height;
        const double y_end = (y + 1) * static_cast<double>(card.height) / picture_height;
        for (int x = 0; x < size; ++x) {
            const double x_start = x * scale;
            const double x_end = (x + 1) * scale;
            Rgb sum;
            double weight = 0;
            for (int card_y = static_cast<int>(y_start); card_y < card.height && card_y < y_end; ++card_y) {
                const double down = coverage(card_y, y_start, y_end);
                for (int card_x = static_cast<int>(x_start); card_x < card.width && card_x < x_end; ++card_x) {
                    const double share = down * coverage(card_x, x_start, x_end);
                    const Rgb& pixel = card.at(card_x, card_y);
                    sum.red += share * pixel.red;
                    sum.green += share * pixel.green;
                    sum.blue += share * pixel.blue;
                    weight += share;
                }
            }
            const size_t pixel = static_cast<size_t>(top + y) * static_cast<size_t>(size) + static_cast<size_t>(x);
            uint8_t* out = &rgba[pixel * 4];
            out[0] = static_cast<uint8_t>(sum.red / weight + 0.5);
            out[1] = static_cast<uint8_t>(sum.green / weight + 0.5);
            out[2] = static_cast<uint8_t>(sum.blue / weight + 0.5);
            out[3] = 255;
        }
    }
    return rgba;
}

void append_bytes(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void flush_nothing(png_structp) {}

// libpng reports a failure by calling the error function, which must not return: it leaves
// through the jump buffer.
void fail(png_structp png, png_const_charp message)
{
    std::fprintf(stderr, "libpng: %s\n", message);
    png_longjmp(png, 1);
}

// Everything libpng may jump out of lives here, among plain values only.
bool write_rows(png_structp png, png_infop info, std::vector<uint8_t>* png_bytes, const uint8_t* rgba, int size)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_write_fn(png, png_bytes, append_bytes, flush_nothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    for (int y = 0; y < size; ++y)
        png_write_row(png, rgba + static_cast<size_t>(y) * static_cast<size_t>(size) * 4);
    png_write_end(png, info);
    return true;
}

std::vector<uint8_t> encode_png(const std::vector<uint8_t>& rgba, int size)
{
    std::vector<uint8_t> png_bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    const bool written = info != nullptr && write_rows(png, info, &png_bytes, rgba.data(), size);
    png_destroy_write_struct(&png, &info);
    if (!written)
        throw std::runtime_error("the " + std::to_string(size) + "-pixel icon could not be encoded");
    return png_bytes;
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush())
        throw std::runtime_error("cannot write " + path);
}

struct IconSize {
    int pixels;
    const char* name;  // the constant icons.h declares
};

inline constexpr IconSize SIZES[] = {{48, "SMALL_ICON"}, {128, "MEDIUM_ICON"}, {512, "LARGE_ICON"}};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s SAMPLE.bmp OUTPUT.cpp [PNG-DIRECTORY]\n", argv[0]);
        return 2;
    }
    try {
        const Card card = read_card(argv[1]);
        std::string source = "// Made by make_icon_sources from " + std::string(argv[1]) +
                             "; not to be edited.\n#include \"printer_app/web/icons.h\"\n\nnamespace printer_app {\n\n"
                             "namespace {\n\n";
        std::string definitions;
        for (const IconSize& size : SIZES) {
            const std::vector<uint8_t> png = encode_png(draw_icon(card, size.pixels), size.pixels);
            if (argc == 4)
                write_file(std::string(argv[3]) + "/icon-" + std::to_string(size.pixels) + ".png",
                           std::string(png.begin(), png.end()));
            const std::string array = "PNG_" + std::to_string(size.pixels);
            source += "const unsigned char " + array + "[] = {";
            for (size_t i = 0; i < png.size(); ++i)
                source += (i % 16 == 0 ? "\n    " : " ") + std::to_string(png[i]) + ",";
            source += "\n};\n\n";
            definitions += "const IconPicture " + std::string(size.name) + "{" + array + ", sizeof " + array + ", " +
                           std::to_string(size.pixels) + "};\n";
        }
        source += "}  // namespace\n\n" + definitions + "\n}  // namespace printer_app\n";
        write_file(argv[2], source);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
    return 0;
}
