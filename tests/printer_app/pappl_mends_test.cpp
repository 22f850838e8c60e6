#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "printer_app/pappl_mended_functions.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_directory.h"

// The program's mends of PAPPL apply only where libpappl leaves the mended functions to the
// dynamic linker. A copy of the real library, altered as another build or release of PAPPL
// would differ, is put before it with LD_LIBRARY_PATH: a server must refuse to start on it,
// naming the library and the function or the release, rather than run unmended; and the build's
// own check (printer_app/pappl_mends/guard/pappl_mends.cmake) must refuse to build against it.

namespace {

namespace fs = std::filesystem;
using test_support::ChildOutcome;
using test_support::ExitStatus;
using test_support::run_child;
using test_support::ScratchDirectory;

using Bytes = std::vector<uint8_t>;

template <typename T>
T* at(Bytes& bytes, size_t offset)
{
    if (offset + sizeof(T) > bytes.size())
        throw std::runtime_error("the library is shorter than its headers say");
    return reinterpret_cast<T*>(bytes.data() + offset);
}

// Points every relocation that names the function at another function the library imports
// instead: the library then binds its references to it elsewhere, as one linked with
// -Bsymbolic-functions binds them inside itself. The copy still loads. Returns how many.
int redirect_relocations(Bytes& library, const std::string& function)
{
    const Elf64_Ehdr header = *at<Elf64_Ehdr>(library, 0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not a 64-bit ELF library");
    const auto section = [&](size_t index) { return at<Elf64_Shdr>(library, header.e_shoff + index * header.e_shentsize); };
    int patched = 0;
    for (size_t i = 0; i < header.e_shnum; ++i) {
        if (section(i)->sh_type != SHT_RELA)
            continue;
        const Elf64_Shdr relocations = *section(i);
        const Elf64_Shdr symbols = *section(relocations.sh_link);
        const Elf64_Shdr strings = *section(symbols.sh_link);
        const auto name_of = [&](const Elf64_Rela& relocation) {
            const size_t symbol = ELF64_R_SYM(relocation.r_info);
            if (symbol == 0)
                return std::string();
            return std::string(reinterpret_cast<const char*>(
                library.data() + strings.sh_offset + at<Elf64_Sym>(library, symbols.sh_offset + symbol * sizeof(Elf64_Sym))->st_name));
        };
        const size_t count = relocations.sh_size / sizeof(Elf64_Rela);
        for (size_t r = 0; r < count; ++r) {
            Elf64_Rela* relocation = at<Elf64_Rela>(library, relocations.sh_offset + r * sizeof(Elf64_Rela));
            if (name_of(*relocation) != function)
                continue;
            // Another relocation of the same type, for a function of another name.
            for (size_t o = 0; o < count; ++o) {
                const Elf64_Rela other = *at<Elf64_Rela>(library, relocations.sh_offset + o * sizeof(Elf64_Rela));
                const std::string other_name = name_of(other);
                if (ELF64_R_TYPE(other.r_info) == ELF64_R_TYPE(relocation->r_info) && !other_name.empty() &&
                    other_name != function) {
                    relocation->r_info = ELF64_R_INFO(ELF64_R_SYM(other.r_info), ELF64_R_TYPE(relocation->r_info));
                    ++patched;
                    break;
                }
            }
        }
    }
    return patched;
}

// Writes another release into the copy's own version string, the Server header it gives.
int change_release(Bytes& library, const std::string& release)
{
    const std::string before = "Unknown PAPPL/1.3.1 CUPS IPP/2.0";
    const std::string after = "Unknown PAPPL/" + release + " CUPS IPP/2.0";
    if (after.size() != before.size())
        throw std::runtime_error("the release must keep the string's length");
    int patched = 0;
    for (auto found = std::search(library.begin(), library.end(), before.begin(), before.end()); found != library.end();
         found = std::search(found + 1, library.end(), before.begin(), before.end())) {
        std::copy(after.begin(), after.end(), found);
        ++patched;
    }
    return patched;
}

struct AlteredLibrary {
    const char* what;
    std::function<int(Bytes&)> alter;
    std::vector<std::string> said;  // in the server's refusal, beside the library's path
    std::string pkg_config_version;  // what pkg-config would say of that library
    std::string build_said;          // in the build's refusal
};

// Text with each run of spaces and line ends one space: CMake breaks its messages into lines.
std::string words_of(const std::string& text)
{
    std::string words;
    bool space = false;
    for (const char c : text) {
        if (c == ' ' || c == '\n') {
            space = true;
            continue;
        }
        if (space && !words.empty())
            words += ' ';
        space = false;
        words += c;
    }
    return words;
}

// The build's check of a libpappl, run as the configure step runs it, on the program's list.
ChildOutcome build_check(const std::string& library, const std::string& version)
{
    std::string names;
    for (const char* name : printer_app::PAPPL_MENDED_FUNCTIONS) {
        if (!names.empty())
            names += ',';
        names += name;
    }
    return run_child({.arguments = {CMAKE_COMMAND, "-DVOLTENA_PAPPL_MENDED_FUNCTIONS=" + names,
                                    std::string("-DVOLTENA_PAPPL_PROVEN_VERSION=") + printer_app::PAPPL_PROVEN_VERSION,
                                    "-DVERSION=" + version, "-DLIBRARY=" + library, "-P", PAPPL_MENDS_SCRIPT}});
}

// The build's check of the program it linked, on a copy, with a list of mended functions.
ChildOutcome program_check(const std::string& program, const std::vector<std::string>& listed)
{
    std::string names;
    for (const std::string& name : listed) {
        if (!names.empty())
            names += ',';
        names += name;
    }
    return run_child({.arguments = {CMAKE_COMMAND, "-DVOLTENA_PAPPL_MENDED_FUNCTIONS=" + names, "-DPROGRAM=" + program,
                                    std::string("-DLIBRARY=") + PAPPL_LIBRARY, std::string("-DNM=") + NM_COMMAND, "-P",
                                    PAPPL_MENDS_SCRIPT}});
}

// A function the program defines in PAPPL's place must be on the list, or it would be neither
// exported for certain nor checked: the build refuses the program, and removes it so that the
// next build links it again.
TEST(PapplMends, TheBuildRefusesAProgramThatDefinesAPapplFunctionOffTheList)
{
    const std::vector<std::string> listed(std::begin(printer_app::PAPPL_MENDED_FUNCTIONS),
                                          std::end(printer_app::PAPPL_MENDED_FUNCTIONS));
    ScratchDirectory directory;
    const std::string copy = directory / "voltena-printer-app";
    fs::copy_file(PRINTER_APP_PROGRAM, copy);
    const ChildOutcome whole = program_check(copy, listed);
    EXPECT_EQ(whole.status, ExitStatus::exited(0)) << whole.standard_error;
    for (const std::string& left_off : {listed.front(), listed.back()}) {
        SCOPED_TRACE(left_off);
        std::vector<std::string> shorter = listed;
        std::erase(shorter, left_off);
        fs::copy_file(PRINTER_APP_PROGRAM, copy, fs::copy_options::overwrite_existing);
        const ChildOutcome check = program_check(copy, shorter);
        EXPECT_EQ(check.status, ExitStatus::exited(1));
        EXPECT_NE(words_of(check.standard_error).find("defines " + left_off + " in libpappl's place"), std::string::npos)
            << check.standard_error;
        EXPECT_FALSE(fs::exists(copy));
    }
}

// The check the build makes passes the library this machine builds with: the refusals below
// are the alterations'.
TEST(PapplMends, TheBuildTakesTheLibpapplItLinks)
{
    const ChildOutcome check = build_check(PAPPL_LIBRARY, printer_app::PAPPL_PROVEN_VERSION);
    EXPECT_EQ(check.status, ExitStatus::exited(0)) << check.standard_output << check.standard_error;
    EXPECT_NE(check.standard_output.find("reaches every function the program mends"), std::string::npos)
        << check.standard_output;
}

TEST(PapplMends, TheBuildAndEveryServerRefuseALibpapplTheMendsWouldNotReach)
{
    const AlteredLibrary cases[] = {
        {"a call through the PLT bound elsewhere", [](Bytes& b) { return redirect_relocations(b, "_papplJobCopyStateNoLock"); },
         {"binds _papplJobCopyStateNoLock inside itself", "would not apply"}, "1.3.1",
         "binds _papplJobCopyStateNoLock inside itself"},
        {"a function's address from the GOT bound elsewhere", [](Bytes& b) { return redirect_relocations(b, "_papplJobProcess"); },
         {"binds _papplJobProcess inside itself"}, "1.3.1", "binds _papplJobProcess inside itself"},
        {"two functions bound elsewhere", [](Bytes& b) {
             return redirect_relocations(b, "papplDeviceList") + redirect_relocations(b, "_papplPrinterCheckJobs");
         },
         {"binds _papplPrinterCheckJobs, papplDeviceList inside itself"}, "1.3.1",
         "binds _papplPrinterCheckJobs, papplDeviceList inside itself"},
        {"another release", [](Bytes& b) { return change_release(b, "1.3.9"); },
         {"is PAPPL 1.3.9", "proven on 1.3.1 alone"}, "1.3.9", "pkg-config finds PAPPL 1.3.9"},
    };
    const Bytes real = test_support::read_file(PAPPL_LIBRARY);
    for (const AlteredLibrary& altered : cases) {
        SCOPED_TRACE(altered.what);
        ScratchDirectory directory;
        Bytes copy = real;
        ASSERT_GT(altered.alter(copy), 0) << "nothing in " << PAPPL_LIBRARY << " to alter";
        fs::create_directories(directory / "lib");
        const std::string copy_path = directory / "lib/libpappl.so.1";
        test_support::write_file(copy_path, copy);
        const ChildOutcome check = build_check(copy_path, altered.pkg_config_version);
        EXPECT_EQ(check.status, ExitStatus::exited(1)) << check.standard_output << check.standard_error;
        EXPECT_NE(words_of(check.standard_error).find(altered.build_said), std::string::npos) << check.standard_error;

        // A name of the test's own: a server that did start would meet no other.
        const std::string program =
            directory.symbolic_link("voltena-mends-test-" + directory.path().substr(directory.path().rfind('-') + 1),
                                    PRINTER_APP_PROGRAM);
        const std::vector<test_support::EnvironmentChange> environment = {
            {"LD_LIBRARY_PATH", directory / "lib"}, {"HOME", directory.path()}, {"TMPDIR", directory.path()}};

        // The server sub-command, and one that starts a private server of its own to talk to.
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{program, "server", "-o", "server-port=0", "-o", "spool-directory=" + directory / "spool"},
              std::vector<std::string>{program, "printers"}}) {
            SCOPED_TRACE(command[1]);
            const ChildOutcome outcome =
                run_child({.arguments = command, .environment = environment, .time_limit = std::chrono::seconds(60)});
            ASSERT_TRUE(outcome.status.exited()) << outcome.standard_error;
            EXPECT_NE(outcome.status, ExitStatus::exited(0));
            EXPECT_NE(outcome.standard_error.find(copy_path), std::string::npos) << outcome.standard_error;
            for (const std::string& words : altered.said)
                EXPECT_NE(outcome.standard_error.find(words), std::string::npos) << outcome.standard_error;
            EXPECT_FALSE(fs::exists(directory / "spool")) << "the server went on to make its spool";
        }
    }
}

}  // namespace
