/*
 * Runs a whole print job in process on scripted machines and judges all it did. The expected
 * stream is worked out once from the bitmap's bytes, then the job runs on each entry of the
 * machine table. Each run resets the shared scripted platform, sets its file and read limit, runs
 * and finishes the job, and compares the platform's records with what is expected. The printed
 * bytes are then parsed, held to the magnification rule and compared with the expected ones. The
 * first breach ends the check.
 */
#include "tests/fuzz/job_check.h"

#include <vector>

#include "job/print_job.h"
#include "job/run_job.h"
#include "printer/host/stream_parser.h"
#include "tests/support/scripted_platform.h"
#include "tests/support/expected_job.h"

namespace {

struct Machine {
    test_support::Machine machine;
    const char* program_name;
    size_t read_limit;  // the DOS/V run also gets its file in short, odd-sized reads
};
constexpr Machine MACHINES[] = {{test_support::Machine::PC98, "voltena", SIZE_MAX},
                                {test_support::Machine::DOSV, "VOLTENAX", 509}};

std::string check_one_machine(const Machine& machine, const std::vector<uint8_t>& bitmap,
                              const test_support::ExpectedStream& expected_stream, std::vector<uint8_t>& printed)
{
    const test_support::ExpectedConsole expected = test_support::expected_console(bitmap, {.machine = machine.machine});
    // The platform's state is global, so the reset comes before the file and read limit are set; a
    // reset after them could wipe this run's input.
    reset_scripted_platform();
    g_scripted.file = bitmap;
    g_scripted.read_limit = machine.read_limit;
    const char* const arguments[] = {machine.program_name, "fuzzed.bmp", nullptr};
    const int status = run_job(2, arguments);
    finish_scripted_job();

    if (status != expected.status)
        return "exit status " + std::to_string(status) + " instead of " + std::to_string(expected.status);
    if (g_scripted.error != expected.error)
        return "standard error \"" + g_scripted.error + "\" instead of \"" + expected.error + "\"";
    if (g_scripted.output != expected.output)
        return "unexpected standard output \"" + g_scripted.output + "\"";
    if (g_scripted.file_open)
        return "the bitmap file was left open";
    if (!g_scripted.file_misuse.empty())
        return "the bitmap file was " + g_scripted.file_misuse;
    if (g_virtual_machine.handshake_violations() != 0)
        return std::to_string(g_virtual_machine.handshake_violations()) + " printer handshake violations";
    // Bytes the printer accepted but did not hand over show up only as a difference between the
    // counts, so this runs before the move below takes the printed bytes away.
    if (g_virtual_machine.bytes_taken() != g_scripted.printed.size())
        return "the printer took " + std::to_string(g_virtual_machine.bytes_taken()) + " bytes but handed over " +
               std::to_string(g_scripted.printed.size());

    printed = std::move(g_scripted.printed);
    // An empty expected stream marks a bitmap the job must refuse: no byte may reach the printer,
    // and the stream check is skipped because it reports zero bytes as a breach.
    if (expected_stream.bytes().empty())
        return printed.empty() ? std::string() : "a refused bitmap sent " + std::to_string(printed.size()) + " bytes";
    return stream_breach(expected_stream, printed);
}

}  // namespace

std::string stream_breach(const test_support::ExpectedStream& expected, const std::vector<uint8_t>& printed)
{
    // Shape is judged before content, so a broken stream is reported by the place and the element
    // where parsing stopped, not just by a differing byte.
    const printer_stream::ParsedStream parsed = printer_stream::parse_stream(printed);
    if (parsed.end != printer_stream::StreamEnd::COMPLETE) {
        const printer_stream::StreamProblem& problem = parsed.problem;
        return std::string(parsed.end == printer_stream::StreamEnd::CUT_OFF ? "a stream cut off" : "a malformed stream") +
               " at offset " + std::to_string(problem.offset) + ", in " + problem.place + ": expected " +
               problem.expected + (problem.found.empty() ? "" : ", found " + problem.found);
    }
    // The language lets the two magnifications differ and take any value up to 8; the job writes
    // one, the one its width calls for.
    for (size_t r = 0; r < parsed.rows.size(); ++r) {
        const printer_stream::StreamRow& row = parsed.rows[r];
        // A width of 2 calls for 8: a row with 8 across and 7 down fails the first comparison, and
        // one with 7 both ways fails the second.
        if (row.horizontal != row.vertical || row.horizontal != test_support::expected_scale(row.width))
            return "row " + std::to_string(r) + "'s command at offset " + std::to_string(row.command_offset) +
                   " magnifies " + std::to_string(row.horizontal) + " across and " + std::to_string(row.vertical) +
                   " down for a width of " + std::to_string(row.width);
    }
    const testing::AssertionResult same = expected.matches(printed);
    return same ? std::string() : same.message();
}

std::string run_job_and_check(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bitmap(data, data + size);
    // Both machines must receive the same stream.
    const test_support::ExpectedStream expected_stream = test_support::expected_job_stream(bitmap);
    std::vector<uint8_t> streams[2];
    for (size_t m = 0; m < 2; ++m) {
        const std::string breach = check_one_machine(MACHINES[m], bitmap, expected_stream, streams[m]);
        if (!breach.empty())
            return std::string(MACHINES[m].program_name) + ": " + breach;
    }
    if (streams[0] != streams[1])
        return "the two machines received different streams";
    return {};
}
