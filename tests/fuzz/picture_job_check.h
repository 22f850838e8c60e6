#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The application's JPEG or PNG decoder (printer_app/documents/picture_decoding.h) run on an input onto a
// page that checks every call it gets. The input's first PAGE_CHOICE_BYTES choose the page (its
// size, resolution, margins, colour, print-scaling, orientation and copies); the rest is the
// file. Empty when every invariant held, otherwise the breach.
inline constexpr size_t PAGE_CHOICE_BYTES = 4;
enum class PictureFormat { JPEG, PNG };
std::string print_picture_and_check(PictureFormat format, const uint8_t* data, size_t size);
