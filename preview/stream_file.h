#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace preview {

// Reads the whole of a file, a device or a pipe into bytes. Returns an empty text on success,
// otherwise the system's reason.
std::string read_whole_file(const std::string& path, std::vector<uint8_t>& bytes);

}  // namespace preview
