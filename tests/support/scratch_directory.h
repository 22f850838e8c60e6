#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// A directory of the test's own under the temporary directory, named after the test and removed
// with all it holds.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // A symbolic link to target at name inside the directory, parent folders made; its path.
    std::string symbolic_link(const std::string& name, const std::string& target) const;

private:
    std::string path_;
};

// The bytes of a whole file; throws when it cannot be read, naming it.
std::vector<uint8_t> read_file(const std::string& path);

// Whether anything is at path, a dangling symbolic link included.
bool file_exists(const std::string& path);

}  // namespace test_support
