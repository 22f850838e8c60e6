// VOLTENA.COM on an emulated processor against the host build, on every bitmap the tests keep as
// a fixture and on bitmaps mutated from them, under both machine names: the same exit status, the
// same standard output and error (with the CR a DOS text stream puts before each LF) and the same
// bytes at the printer, every byte through its machine's exact port handshake, and no guard of
// the DOS session tripped.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/dos/dos_session.h"
#include "tests/support/child_process.h"
#include "tests/support/expected_job.h"
#include "tests/support/scratch_directory.h"

namespace {

using namespace dos_harness;
using Bytes = std::vector<uint8_t>;
using test_support::ChildProcess;
using test_support::ScratchDirectory;

struct MachineName {
    const char* label;
    const char* host_argument0;
    const char* dos_path;
};
const MachineName MACHINE_NAMES[] = {{"pc98", "voltena", "C:\\PRINT\\VOLTENA.COM"},
                                     {"dosv", "VOLTENAX", "C:\\VOLTENAX\\VOLTENA.COM"}};

void PrintTo(const MachineName& machine, std::ostream* stream)
{
    *stream << machine.dos_path;
}

// What one run of the job is given: files it can open by name and its arguments.
struct Job {
    std::string label;
    std::vector<DosFile> files;
    std::vector<std::string> arguments;
};

constexpr char PICTURE[] = "PICTURE.BMP";

Job printing(std::string label, Bytes bytes)
{
    return {std::move(label), {{PICTURE, std::move(bytes)}}, {PICTURE}};
}

std::vector<std::pair<std::string, Bytes>> fixture_bitmaps()
{
    std::vector<std::pair<std::string, Bytes>> bitmaps;
    for (const auto& entry : std::filesystem::directory_iterator(VOLTENA_SEED_CORPUS))
        bitmaps.emplace_back(entry.path().filename().string(), test_support::read_file(entry.path().string()));
    std::sort(bitmaps.begin(), bitmaps.end());
    if (bitmaps.size() < 100)
        throw std::runtime_error("the fixture corpus is missing from " + std::string(VOLTENA_SEED_CORPUS));
    return bitmaps;
}

struct Outcome {
    int status;
    std::string standard_output;
    std::string standard_error;
    Bytes printer;
};

Outcome run_host(const Job& job, const MachineName& machine)
{
    ScratchDirectory scratch;
    for (const DosFile& file : job.files) {
        std::ofstream(scratch / file.name, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.bytes.data()), static_cast<std::streamsize>(file.bytes.size()));
    }
    ChildProcess child{.executable = VOLTENA_PROGRAM, .arguments = {machine.host_argument0},
                       .working_directory = scratch.path()};
    child.arguments.insert(child.arguments.end(), job.arguments.begin(), job.arguments.end());
    child.set_variable("VOLTENA_PRINTER", scratch / "printer.prn");
    const test_support::ChildOutcome host = test_support::run_child(child);
    if (!host.status.exited())
        throw std::runtime_error("the host program did not exit for " + job.label);
    Bytes printer;
    if (test_support::file_exists(scratch / "printer.prn"))
        printer = test_support::read_file(scratch / "printer.prn");
    return {host.status.value, host.standard_output, host.standard_error, std::move(printer)};
}

std::string command_tail(const std::vector<std::string>& arguments)
{
    std::string tail;
    for (const std::string& argument : arguments)
        tail += " " + argument;
    return tail;
}

// Returns the host's exit status.
int expect_same_as_host(EmulatedCpu& cpu, const Bytes& image, const Job& job, const MachineName& machine)
{
    SCOPED_TRACE(job.label + " as " + machine.dos_path);
    const Outcome host = run_host(job, machine);
    DosJob dos_job{.program_path = machine.dos_path, .command_tail = command_tail(job.arguments), .files = job.files};
    const DosOutcome dos = run_dos_program(cpu, image, dos_job);
    EXPECT_EQ(dos.failure, "");
    if (!dos.failure.empty())
        return host.status;
    EXPECT_EQ(dos.exit_status, host.status);
    EXPECT_EQ(dos.standard_output, test_support::as_dos_text(host.standard_output));
    EXPECT_EQ(dos.standard_error, test_support::as_dos_text(host.standard_error));
    EXPECT_TRUE(dos.printer == host.printer) << "printer streams differ: " << dos.printer.size() << " bytes from DOS, "
                                             << host.printer.size() << " from the host";
    EXPECT_EQ(dos.port_sequence_error, "");
    EXPECT_EQ(dos.handshake_violations, 0u);
    EXPECT_FALSE(dos.file_left_open);
    return host.status;
}

class HostEquivalence : public testing::TestWithParam<std::tuple<CpuBackend, MachineName>> {
protected:
    void SetUp() override { cpu_ = std::get<0>(GetParam()).make(); }
    const MachineName& machine() const { return std::get<1>(GetParam()); }
    std::unique_ptr<EmulatedCpu> cpu_;
    const Bytes image_ = voltena_com_image();
};

TEST_P(HostEquivalence, EveryFixtureBitmap)
{
    for (auto& [name, bytes] : fixture_bitmaps())
        expect_same_as_host(*cpu_, image_, printing(name, std::move(bytes)), machine());
}

TEST_P(HostEquivalence, CommandLines)
{
    Bytes picture;
    for (auto& [name, bytes] : fixture_bitmaps()) {
        if (name == "well-formed-bottom-up-4x3.bmp")
            picture = bytes;
    }
    ASSERT_FALSE(picture.empty());
    const Job jobs[] = {
        {"no argument", {{PICTURE, picture}}, {}},
        {"a file that is not there", {{PICTURE, picture}}, {"NOSUCH.BMP"}},
        {"further arguments ignored", {{PICTURE, picture}}, {PICTURE, "EXTRA", "/X"}},
        {"a longer path", {{"C:\\PICTURES\\TEST\\P.BMP", picture}}, {"C:\\PICTURES\\TEST\\P.BMP"}},
    };
    for (const Job& job : jobs)
        expect_same_as_host(*cpu_, image_, job, machine());
}

// Bitmaps a damaged disk or a hostile sender might produce: fixtures with bytes overwritten,
// header fields set to edge values, and files cut short, from a fixed seed so that every run
// sees the same ones.
std::vector<Job> mutated_bitmaps(size_t count)
{
    const auto fixtures = fixture_bitmaps();
    std::mt19937 random(20261220);
    const uint32_t edge_values[] = {0, 1, 2, 3, 0x7F, 0x80, 0xFF, 0x100, 0x500, 0x501, 0x7FFFFFFF, 0x80000000,
                                    0xFFFFFFFF, 0xFFFFFFFE, 36, 54, 58};
    std::vector<Job> jobs;
    for (size_t i = 0; i < count; ++i) {
        const auto& [name, original] = fixtures[i % fixtures.size()];
        Bytes bytes = original;
        const int mutations = 1 + static_cast<int>(random() % 4);
        for (int m = 0; m < mutations && !bytes.empty(); ++m) {
            switch (random() % 4) {
            case 0:  // a header byte changed
                bytes[random() % std::min<size_t>(bytes.size(), 58)] = static_cast<uint8_t>(random());
                break;
            case 1: {  // a header field set to an edge value
                const size_t offset = 2 + (random() % 14) * 4;
                const uint32_t value = edge_values[random() % std::size(edge_values)];
                for (size_t b = 0; b < 4 && offset + b < bytes.size(); ++b)
                    bytes[offset + b] = static_cast<uint8_t>(value >> (8 * b));
                break;
            }
            case 2:  // any byte changed
                bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
                break;
            default:  // cut short
                bytes.resize(random() % (bytes.size() + 1));
            }
        }
        jobs.push_back(printing("mutant " + std::to_string(i) + " of " + name, std::move(bytes)));
    }
    return jobs;
}

TEST_P(HostEquivalence, MutatedBitmaps)
{
    int statuses[3] = {};
    for (const Job& job : mutated_bitmaps(300)) {
        const int status = expect_same_as_host(*cpu_, image_, job, machine());
        if (status >= 0 && status < 3)
            ++statuses[status];
    }
    // The mutants reach every ending: printed, refused, cut short.
    for (int status = 0; status < 3; ++status)
        EXPECT_GE(statuses[status], 20) << "mutants ending with status " << status;
}

INSTANTIATE_TEST_SUITE_P(, HostEquivalence, testing::Combine(testing::ValuesIn(CPU_BACKENDS), testing::ValuesIn(MACHINE_NAMES)),
                         [](const auto& tested) {
                             return std::string(std::get<0>(tested.param).name) + "_" + std::get<1>(tested.param).label;
                         });

}  // namespace
