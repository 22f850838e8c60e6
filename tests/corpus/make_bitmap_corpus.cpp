// Writes the corpus of malformed bitmaps and the well-formed fixtures into one directory, one file
// each, as the fuzzer's seed corpus takes them.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "tests/corpus/bitmap_corpus.h"
#include "tests/support/bitmap_builder.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path directory = argv[1];
        std::filesystem::create_directories(directory);
        int written = 0;
        for (const bitmap_corpus::CorpusCase& bitmap : bitmap_corpus::malformed_bitmaps()) {
            test_support::write_file((directory / ("malformed-" + bitmap.name + ".bmp")).string(), bitmap.bytes);
            ++written;
        }
        for (const bitmap_corpus::Fixture& fixture : bitmap_corpus::well_formed_bitmaps()) {
            test_support::write_file((directory / ("well-formed-" + fixture.name + ".bmp")).string(), fixture.bytes);
            ++written;
        }
        std::printf("%d bitmaps in %s\n", written, directory.string().c_str());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s: %s\n", argv[0], failure.what());
        return 1;
    }
    return 0;
}
