// Runs files through a document fuzzer's check without the fuzzer: each argument is a file or
// a directory of files. For the ordinary build and for replaying an input the fuzzer kept.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/document_check.h"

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
        for (const auto& path : files) {
            std::ifstream file(path, std::ios::binary);
            const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            ++replayed;
            const std::string breach = check_document_input(bytes.data(), bytes.size());
            if (!breach.empty()) {
                std::fprintf(stderr, "%s: %s\n", path.c_str(), breach.c_str());
                ++failed;
            }
        }
    }
    std::printf("%d documents replayed, %d broke an invariant\n", replayed, failed);
    return failed == 0 && replayed > 0 ? 0 : 1;
}
