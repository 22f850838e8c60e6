// The fuzzer's entry: every input is a bitmap file, printed by the whole job in this process.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/job_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string breach = run_job_and_check(data, size);
    if (!breach.empty()) {
        std::fprintf(stderr, "print job invariant broken: %s\n", breach.c_str());
        std::abort();  // the fuzzer keeps the input as a crash
    }
    return 0;
}
