#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Runs every file named on the command line, or found in a directory named there, through check,
// which returns what broke (empty: nothing). Says how many of what kind were replayed; the exit
// status is 0 when some were and none broke.
template <typename Check>
int replay_files(int argc, char** argv, const char* kind, Check check)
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
            ++replayed;
            std::ifstream file(path, std::ios::binary);
            const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            const std::string breach =
                !file.eof() && !file.good() ? std::string("cannot read") : check(bytes.data(), bytes.size());
            if (!breach.empty()) {
                std::fprintf(stderr, "%s: %s\n", path.c_str(), breach.c_str());
                ++failed;
            }
        }
    }
    std::printf("%d %s replayed, %d broke an invariant\n", replayed, kind, failed);
    return failed == 0 && replayed > 0 ? 0 : 1;
}
