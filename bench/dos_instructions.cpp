// Instructions VOLTENA.COM spends per printer byte on an emulated processor, outside the loops
// that wait for a busy printer, on the PC-98 path and on the DOS/V path, for a 640-pixel-wide
// bitmap. A measurement, run by bench/dos; no test.
#include <cstdio>

#include "tests/dos/dos_session.h"
#include "tests/support/bitmap_builder.h"

int main()
{
    using namespace dos_harness;
    const std::vector<uint8_t> image = voltena_com_image();
    const std::vector<uint8_t> bitmap = test_support::encode_bitmap(test_support::random_picture(640, 100, 640));
    const auto cpu = make_unicorn_cpu();
    std::printf("VOLTENA.COM: %zu bytes\n", image.size());
    std::printf("%-7s %12s %14s %16s\n", "path", "printer bytes", "instructions", "per printer byte");
    for (const char* path : {"C:\\VOLTENA.COM", "C:\\VOLTENAX\\VOLTENA.COM"}) {
        const DosOutcome outcome = run_dos_program(
            *cpu, image, {.program_path = path, .command_tail = " P.BMP", .files = {{"P.BMP", bitmap}}}, true);
        if (!outcome.failure.empty() || outcome.exit_status != 0 || outcome.printer.empty()) {
            std::fprintf(stderr, "the run failed: %s (status %d)\n", outcome.failure.c_str(), outcome.exit_status);
            return 1;
        }
        const uint64_t counted = outcome.instructions - outcome.instructions_polling;
        std::printf("%-7s %12zu %14llu %16.1f\n", std::string(path).find("VOLTENAX") != std::string::npos ? "DOS/V" : "PC-98",
                    outcome.printer.size(), static_cast<unsigned long long>(counted),
                    static_cast<double>(counted) / static_cast<double>(outcome.printer.size()));
    }
}
