/*
 * Gives a test a directory that lives as long as its ScratchDirectory object, plus small file
 * helpers. The constructor turns the running test's name into a path pattern and has mkdtemp
 * create the directory; the destructor deletes the tree. Links made by symbolic_link() lie under
 * that path and go with it.
 */
#include "tests/support/scratch_directory.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace test_support {

namespace {

std::string lower_case_test_name()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "run";
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Slashes in parameterized test names become hyphens too, or they would split the path
        // into folders that do not exist.
        c = std::isalnum(byte) ? static_cast<char>(std::tolower(byte)) : '-';
    }
    // Lower case on purpose: no scratch path may carry the program's DOS/V marker.
    return name.substr(0, 100);
}

}  // namespace

ScratchDirectory::ScratchDirectory()
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("voltena-" + lower_case_test_name() + "-XXXXXX")).string();
    // mkdtemp overwrites the six X in pattern with a unique ending, so path_ is taken from pattern
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory()
{
    std::error_code ignored;
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDirectory::symbolic_link(const std::string& name, const std::string& target) const
{
    const std::filesystem::path link = *this / name;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(target, link);
    return link.string();
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool file_exists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

}  // namespace test_support
