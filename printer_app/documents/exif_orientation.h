#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace printer_app {

// How a picture's pixels are stored against how it is seen, as the EXIF Orientation tag says it:
// where the stored first row and first column lie in the picture seen upright. A phone stores a
// photo as its sensor saw it and says here how to turn it for viewing.
enum class StoredOrientation : uint8_t {
    TOP_LEFT = 1,  // stored upright
    TOP_RIGHT,     // mirrored left to right
    BOTTOM_RIGHT,  // upside down
    BOTTOM_LEFT,   // mirrored top to bottom
    LEFT_TOP,      // mirrored across the diagonal from the top left
    RIGHT_TOP,     // a quarter counter-clockwise of upright: seen turned a quarter clockwise
    RIGHT_BOTTOM,  // mirrored across the other diagonal
    LEFT_BOTTOM,   // a quarter clockwise of upright: seen turned a quarter counter-clockwise
};

// Whether the picture seen upright is as wide as the stored one is tall.
inline bool swaps_sides(StoredOrientation orientation)
{
    return orientation >= StoredOrientation::LEFT_TOP;
}

// The stored pixel that pixel (x, y) of the picture seen upright is, for a picture stored width x
// height pixels.
void stored_position(StoredOrientation orientation, int64_t width, int64_t height, int64_t x, int64_t y,
                     int64_t& stored_x, int64_t& stored_y);

// The Orientation tag of EXIF data from its TIFF header on, as a JPEG's APP1 segment (after its
// "Exif" signature) and a PNG's eXIf chunk hold it; TOP_LEFT when the data has none, or one
// that is no orientation. Every offset is checked against size.
StoredOrientation exif_orientation(const uint8_t* tiff, size_t size);

// The orientation a JPEG's or PNG's EXIF data gives the picture in file, read from the segments
// or chunks ahead of its picture data, a bounded number of them; file is left where it was.
StoredOrientation jpeg_file_orientation(std::FILE* file);
StoredOrientation png_file_orientation(std::FILE* file);

}  // namespace printer_app
