// Runs files through the same checks as the fuzzer, without the fuzzer: each argument is a file
// or a directory of files. For the ordinary build and for replaying a crash the fuzzer kept.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/job_check.h"

namespace {

bool replay(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (!file.eof() && !file.good()) {
        std::fprintf(stderr, "%s: cannot read\n", path.c_str());
        return false;
    }
    const std::string breach = run_job_and_check(bytes.data(), bytes.size());
    if (!breach.empty())
        std::fprintf(stderr, "%s: %s\n", path.c_str(), breach.c_str());
    return breach.empty();
}

}  // namespace

int main(int argc, char** argv)
{
    int replayed = 0;
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const auto& file : files) {
            ++replayed;
            failed += replay(file) ? 0 : 1;
        }
    }
    std::printf("%d bitmaps replayed, %d broke an invariant\n", replayed, failed);
    return failed == 0 && replayed > 0 ? 0 : 1;
}
