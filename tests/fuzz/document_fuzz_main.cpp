// A document fuzzer's entry: the input goes to the check its program links (document_check.h).
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/document_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string breach = check_document_input(data, size);
    if (!breach.empty()) {
        std::fprintf(stderr, "document invariant broken: %s\n", breach.c_str());
        std::abort();  // the fuzzer keeps the input as a crash
    }
    return 0;
}
