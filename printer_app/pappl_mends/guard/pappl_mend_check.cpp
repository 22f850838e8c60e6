#include "printer_app/pappl_mends/guard/pappl_mend_check.h"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string_view>

#include "printer_app/pappl_mended_functions.h"

// A function the program defines takes the place of libpappl's only where the library leaves the
// reference to the dynamic linker: a relocation that names the function, a JUMP_SLOT for a call
// through its procedure linkage table or a GLOB_DAT for its address (PAPPL hands
// _papplJobProcess to pthread_create). A library linked with -Bsymbolic-functions has neither for
// its own functions. dlsym(RTLD_DEFAULT) from the program finds the program's own definition
// whatever the library does, so this reads the relocations of the library the process loaded,
// from its dynamic section in memory, as the dynamic linker read them.

namespace printer_app {

namespace {

#if defined(__x86_64__)
constexpr unsigned JUMP_SLOT = R_X86_64_JUMP_SLOT;
constexpr unsigned GLOB_DAT = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr unsigned JUMP_SLOT = R_AARCH64_JUMP_SLOT;
constexpr unsigned GLOB_DAT = R_AARCH64_GLOB_DAT;
#elif defined(__i386__)
constexpr unsigned JUMP_SLOT = R_386_JMP_SLOT;
constexpr unsigned GLOB_DAT = R_386_GLOB_DAT;
#elif defined(__arm__)
constexpr unsigned JUMP_SLOT = R_ARM_JUMP_SLOT;
constexpr unsigned GLOB_DAT = R_ARM_GLOB_DAT;
#else
#error "pappl_mend_check.cpp knows no JUMP_SLOT and GLOB_DAT relocation types for this machine"
#endif

#if __ELF_NATIVE_CLASS == 64
unsigned relocation_type(ElfW(Xword) info) { return static_cast<unsigned>(ELF64_R_TYPE(info)); }
size_t relocation_symbol(ElfW(Xword) info) { return ELF64_R_SYM(info); }
#else
unsigned relocation_type(ElfW(Word) info) { return ELF32_R_TYPE(info); }
size_t relocation_symbol(ElfW(Word) info) { return ELF32_R_SYM(info); }
#endif

struct LoadedLibrary {
    std::string path;
    ElfW(Addr) base = 0;
    const ElfW(Phdr)* headers = nullptr;
    ElfW(Half) header_count = 0;
};

bool is_pappl(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const std::string_view name = slash != nullptr ? slash + 1 : path;
    return name.starts_with("libpappl.so");
}

int find_pappl(dl_phdr_info* info, size_t, void* data)
{
    if (info->dlpi_name == nullptr || !is_pappl(info->dlpi_name))
        return 0;
    *static_cast<LoadedLibrary*>(data) = {info->dlpi_name, info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum};
    return 1;
}

// The C library's dynamic linker writes the run-time addresses into most of a library's
// dynamic entries; on the machines where it leaves them as written they are offsets from the
// load address, which no run-time address is below.
ElfW(Addr) run_time_address(const LoadedLibrary& library, ElfW(Addr) value)
{
    return value < library.base ? library.base + value : value;
}

// The names of the functions the library leaves to the dynamic linker.
std::set<std::string_view> names_bound_at_run_time(const LoadedLibrary& library)
{
    const ElfW(Dyn)* dynamic = nullptr;
    for (ElfW(Half) i = 0; i < library.header_count; ++i) {
        if (library.headers[i].p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(library.base + library.headers[i].p_vaddr);
    }
    std::set<std::string_view> names;
    if (dynamic == nullptr)
        return names;
    ElfW(Addr) strings = 0, symbols = 0, plt = 0, rela = 0, rel = 0;
    size_t strings_size = 0, plt_size = 0, rela_size = 0, rel_size = 0;
    ElfW(Sxword) plt_kind = DT_NULL;
    for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
        switch (entry->d_tag) {
        case DT_STRTAB: strings = run_time_address(library, entry->d_un.d_ptr); break;
        case DT_STRSZ: strings_size = entry->d_un.d_val; break;
        case DT_SYMTAB: symbols = run_time_address(library, entry->d_un.d_ptr); break;
        case DT_JMPREL: plt = run_time_address(library, entry->d_un.d_ptr); break;
        case DT_PLTRELSZ: plt_size = entry->d_un.d_val; break;
        case DT_PLTREL: plt_kind = static_cast<ElfW(Sxword)>(entry->d_un.d_val); break;
        case DT_RELA: rela = run_time_address(library, entry->d_un.d_ptr); break;
        case DT_RELASZ: rela_size = entry->d_un.d_val; break;
        case DT_REL: rel = run_time_address(library, entry->d_un.d_ptr); break;
        case DT_RELSZ: rel_size = entry->d_un.d_val; break;
        default: break;
        }
    }
    if (strings == 0 || symbols == 0)
        return names;
    const auto note = [&](ElfW(Addr) info) {
        const unsigned type = relocation_type(info);
        const size_t symbol = relocation_symbol(info);
        if ((type != JUMP_SLOT && type != GLOB_DAT) || symbol == 0)
            return;
        const size_t name = reinterpret_cast<const ElfW(Sym)*>(symbols)[symbol].st_name;
        if (name < strings_size)
            names.insert(reinterpret_cast<const char*>(strings) + name);
    };
    const auto note_all = [&](ElfW(Addr) table, size_t size, bool with_addends) {
        if (table == 0)
            return;
        if (with_addends) {
            for (size_t i = 0; i < size / sizeof(ElfW(Rela)); ++i)
                note(reinterpret_cast<const ElfW(Rela)*>(table)[i].r_info);
        } else {
            for (size_t i = 0; i < size / sizeof(ElfW(Rel)); ++i)
                note(reinterpret_cast<const ElfW(Rel)*>(table)[i].r_info);
        }
    };
    note_all(plt, plt_size, plt_kind == DT_RELA);
    note_all(rela, rela_size, true);
    note_all(rel, rel_size, false);
    return names;
}

// The library's own release: PAPPL builds it into the Server header it gives a system that
// names no version of its own, "Unknown PAPPL/1.3.1 CUPS IPP/2.0", a constant in its read-only
// data. Empty when it is not there.
std::string release_of(const LoadedLibrary& library)
{
    static constexpr std::string_view BEFORE = "Unknown PAPPL/";
    static constexpr std::string_view AFTER = " CUPS IPP/";
    for (ElfW(Half) i = 0; i < library.header_count; ++i) {
        const ElfW(Phdr)& segment = library.headers[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_R) == 0 || (segment.p_flags & PF_W) != 0)
            continue;
        const std::string_view data(reinterpret_cast<const char*>(library.base + segment.p_vaddr), segment.p_filesz);
        for (size_t at = data.find(BEFORE); at != std::string_view::npos; at = data.find(BEFORE, at + 1)) {
            const std::string_view rest = data.substr(at + BEFORE.size());
            const size_t end = rest.find_first_not_of("0123456789.");
            if (end != std::string_view::npos && end > 0 && rest.substr(end).starts_with(AFTER))
                return std::string(rest.substr(0, end));
        }
    }
    return {};
}

}  // namespace

std::string pappl_mend_fault()
{
    LoadedLibrary library;
    if (dl_iterate_phdr(find_pappl, &library) == 0)
        return "libpappl is not loaded in this process.";
    const std::set<std::string_view> bound = names_bound_at_run_time(library);
    std::string unbound;
    for (const char* name : PAPPL_MENDED_FUNCTIONS) {
        if (bound.contains(name))
            continue;
        if (!unbound.empty())
            unbound += ", ";
        unbound += name;
    }
    if (!unbound.empty())
        return library.path + " binds " + unbound +
               " inside itself (no JUMP_SLOT or GLOB_DAT relocation names it): the program's definition would never "
               "be called and its mend of PAPPL would not apply. Refusing to start a server; the program needs "
               "libpappl " + PAPPL_PROVEN_VERSION + " as Debian 12 builds it.";
    const std::string release = release_of(library);
    if (release != PAPPL_PROVEN_VERSION)
        return library.path + " is " +
               (release.empty() ? "a release of PAPPL that cannot be told" : "PAPPL " + release) +
               "; the program's mends of PAPPL are proven on " + PAPPL_PROVEN_VERSION +
               " alone. Refusing to start a server.";
    return {};
}

}  // namespace printer_app
