#include <cstdio>
#include <exception>
#include <span>

#include "preview/preview_program.h"

int main(int argc, char** argv)
{
    try {
        const char* const* const names = argv;
        const auto count = static_cast<size_t>(argc > 0 ? argc - 1 : 0);
        return preview::run_preview(std::span(argc > 0 ? names + 1 : names, count), stdout, stderr);
    } catch (const std::exception& failure) {
        // Only running out of memory gets here, on a stream too large for this machine.
        std::fprintf(stderr, "voltena-preview: %s\n", failure.what());
        return preview::PREVIEW_REFUSED;
    }
}
