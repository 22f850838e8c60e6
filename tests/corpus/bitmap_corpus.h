#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Bitmaps that a broken camera, a half-copied floppy or a hostile sender might hand the program:
// every header field at and around its boundaries, and files cut at every stage. Each comes with
// what the program must do with it. The same files seed the fuzzer.
namespace bitmap_corpus {

using Bytes = std::vector<uint8_t>;

// How far the job gets, as the console shows it.
enum class Console {
    BANNER_ONLY,  // refused while the headers were read and checked
    DIMENSIONS,   // the file size and dimensions lines shown, then refused
    ROWS,         // printing began: a progress line for every row read or tried
};

struct Expectation {
    int status;
    std::string error;     // standard error, exactly
    Console console;
    int32_t printed_rows;  // rows the printer receives; -1 when it receives nothing at all
};

struct CorpusCase {
    std::string name;  // also its file name, with ".bmp"
    Bytes bytes;
    Expectation expected;
};

std::vector<CorpusCase> malformed_bitmaps();

// Well-formed bitmaps of the widths and row orders that matter, for the fuzzer to start from.
struct Fixture {
    std::string name;
    Bytes bytes;
};
std::vector<Fixture> well_formed_bitmaps();

}  // namespace bitmap_corpus
