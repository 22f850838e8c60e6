/*
 * Builds the byte stream a printer is expected to get and compares a real one with it. The builder
 * methods append to bytes_ and note in pieces_ where each part starts and what it is called, then
 * return the object so that calls can be chained in stream order. matches() and start_of() use
 * those notes to turn an offset into a label and a label into an offset.
 */
#include "tests/support/printer_stream.h"

#include <sstream>
#include <stdexcept>

namespace test_support {

std::vector<uint8_t> bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

ExpectedStream& ExpectedStream::raw(const std::vector<uint8_t>& bytes, const std::string& label)
{
    // Noted before the bytes go in, so that start is the offset of the piece's first byte.
    pieces_.push_back(Piece{bytes_.size(), label});
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

ExpectedStream& ExpectedStream::setup()
{
    return raw({0x1B, 'c', 'l', 0x1C, 'y', ',', '2', ',', '8', ',', '0', ',', '.', 0x1C, 'h', '0', '/', '0',
                '.', 0x1C, 'e', '0', ',', '0', ',', '.'},
               "set-up");
}

ExpectedStream& ExpectedStream::closing()
{
    return raw({0x0A, 0x1B, '\\', '-'}, "closing");
}

ExpectedStream& ExpectedStream::row(const std::vector<Pixel>& pixels, int16_t scale, const std::string& label)
{
    const std::string width = std::to_string(pixels.size());
    const std::string ratio = std::to_string(scale) + "/1";
    // Three pixels at scale 2 give 0x1C and then i3,1,,2/1,2/1,. as text, 16 bytes in all.
    const std::string command = "\x1c" "i" + width + ",1,," + ratio + "," + ratio + ",.";
    pieces_.push_back(Piece{bytes_.size(), label + " command"});
    bytes_.insert(bytes_.end(), command.begin(), command.end());
    // Each plane straight into the stream, last pixel first: the fuzzer models thousands of rows.
    const auto plane = [&](const char* name, uint8_t Pixel::*sample) {
        pieces_.push_back(Piece{bytes_.size(), label + name});
        for (auto pixel = pixels.rbegin(); pixel != pixels.rend(); ++pixel)
            bytes_.push_back((*pixel).*sample);
    };
    plane(" red", &Pixel::red);
    plane(" green", &Pixel::green);
    plane(" blue", &Pixel::blue);
    return *this;
}

ExpectedStream& ExpectedStream::picture_rows(const Picture& picture, int16_t scale)
{
    return bottom_rows(picture, picture.height(), scale);
}

ExpectedStream& ExpectedStream::bottom_rows(const Picture& picture, int32_t count, int16_t scale)
{
    // A count of 0 is allowed and appends nothing.
    if (count < 0 || count > picture.height())
        throw std::invalid_argument("the picture has " + std::to_string(picture.height()) + " rows, not " +
                                    std::to_string(count));
    // With 10 rows, row 0 is picture.rows[9] and row 1 is picture.rows[8].
    for (int32_t i = 0; i < count; ++i)
        row(picture.rows[static_cast<size_t>(picture.height() - 1 - i)], scale, "row " + std::to_string(i));
    return *this;
}

size_t ExpectedStream::start_of(const std::string& label) const
{
    // With a repeated label the first piece wins.
    for (const Piece& piece : pieces_)
        if (piece.label == label)
            return piece.start;
    throw std::invalid_argument("the expected stream has no piece \"" + label + "\"");
}

testing::AssertionResult ExpectedStream::matches(const std::vector<uint8_t>& actual) const
{
    size_t offset = 0;
    while (offset < actual.size() && offset < bytes_.size() && actual[offset] == bytes_[offset])
        ++offset;
    if (offset == actual.size() && offset == bytes_.size())
        return testing::AssertionSuccess();

    std::string piece = "after the last piece";
    // Starts never decrease, so the last one not beyond offset names the piece. After the 26 bytes
    // of setup() and a 16-byte command, red starts at 42, and offset 43 of a three-pixel row falls
    // in it.
    for (const Piece& candidate : pieces_)
        if (candidate.start <= offset)
            piece = candidate.label;
    std::ostringstream message;
    message << "printer streams differ at offset " << offset << " (in " << piece << "): ";
    // std::hex stays set on the stream, hence the std::dec before a size; int{} keeps a byte from
    // printing as a character.
    if (offset < bytes_.size())
        message << "expected 0x" << std::hex << int{bytes_[offset]};
    else
        message << "expected the end (" << std::dec << bytes_.size() << " bytes)";
    message << ", ";
    if (offset < actual.size())
        message << "found 0x" << std::hex << int{actual[offset]};
    else
        message << "found the end (" << std::dec << actual.size() << " bytes)";
    return testing::AssertionFailure() << message.str();
}

}  // namespace test_support
