#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One document fuzzer's check of one input: empty when every invariant held, otherwise the
// breach. Each fuzzer (and its replay program) links one definition: the JPEG and PNG
// decoders onto a page, the printer stream's check in pieces, or the picture's geometry.
std::string check_document_input(const uint8_t* data, size_t size);
