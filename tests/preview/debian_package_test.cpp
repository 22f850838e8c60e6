#include <gtest/gtest.h>

#include <filesystem>

#include "tests/preview/png_file.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/printer_stream.h"
#include "tests/support/scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using test_support::ChildOutcome;
using test_support::ExitStatus;
using test_support::read_file;
using test_support::run_child;
using test_support::ScratchDirectory;

// Makes the package from this build tree, as a user would with cpack -G DEB; returns its path.
std::string make_package(const ScratchDirectory& directory)
{
    const ChildOutcome cpack = run_child({.arguments = {CPACK_COMMAND, "--config", BINARY_DIR "/CPackConfig.cmake",
                                                        "-G", "DEB", "-B", directory / "package"}});
    EXPECT_EQ(cpack.status, ExitStatus::exited(0)) << cpack.standard_output << cpack.standard_error;
    std::vector<std::string> packages;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory / "package"))
        if (entry.path().extension() == ".deb")
            packages.push_back(entry.path().string());
    EXPECT_EQ(packages.size(), 1u) << cpack.standard_output;
    return packages.empty() ? std::string() : packages.front();
}

TEST(DebianPackage, InstallsBothNamesThePreviewAndTheManualPages)
{
    ScratchDirectory directory;
    const std::string package = make_package(directory);
    ASSERT_FALSE(package.empty());

    const ChildOutcome depends = run_child({.arguments = {"dpkg-deb", "--field", package, "Depends"}});
    ASSERT_EQ(depends.status, ExitStatus::exited(0)) << depends.standard_error;
    EXPECT_NE(depends.standard_output.find("libpng16-16"), std::string::npos) << depends.standard_output;
    EXPECT_NE(depends.standard_output.find("libc6"), std::string::npos) << depends.standard_output;

    const std::string root = directory / "root";
    const ChildOutcome unpack = run_child({.arguments = {"dpkg", "-x", package, root}});
    ASSERT_EQ(unpack.status, ExitStatus::exited(0)) << unpack.standard_error;
    const fs::path bin = fs::path(root) / "usr/bin";
    const fs::path man1 = fs::path(root) / "usr/share/man/man1";
    EXPECT_TRUE(fs::is_regular_file(bin / "voltena"));
    EXPECT_TRUE(fs::is_regular_file(bin / "voltena-preview"));
    ASSERT_TRUE(fs::is_symlink(bin / "VOLTENAX"));
    EXPECT_EQ(fs::read_symlink(bin / "VOLTENAX"), "voltena");
    EXPECT_TRUE(fs::is_regular_file(man1 / "voltena.1.gz"));
    EXPECT_TRUE(fs::is_regular_file(man1 / "voltena-preview.1.gz"));
    ASSERT_TRUE(fs::is_symlink(man1 / "VOLTENAX.1.gz"));
    EXPECT_EQ(fs::read_symlink(man1 / "VOLTENAX.1.gz"), "voltena.1.gz");

    // The DOS program, for the user to copy to the DOS machine: the one the build made.
    const fs::path dos_program = fs::path(root) / "usr/share/voltena/dos/VOLTENA.COM";
    ASSERT_TRUE(fs::is_regular_file(dos_program));
    EXPECT_EQ(read_file(dos_program), read_file(BINARY_DIR "/dos/VOLTENA.COM"));
    EXPECT_EQ(fs::status(dos_program).permissions() & fs::perms::owner_exec, fs::perms::none);

    // The installed programs print a fixture under each name and preview what was printed.
    const test_support::Picture picture = test_support::random_picture(5, 3, 11);
    const std::string bitmap = directory / "fixture.bmp";
    test_support::write_file(bitmap, test_support::encode_bitmap(picture));
    test_support::ExpectedStream expected;
    expected.setup().picture_rows(picture, 8).closing();
    struct Name {
        const char* program;
        const char* mode_line;
    };
    for (const Name name : {Name{"VOLTENAX", "[DOS/V]\r\n"}, Name{"voltena", "[PC98]\r\n"}}) {
        SCOPED_TRACE(name.program);
        const std::string stream = directory / (std::string(name.program) + ".prn");
        const ChildOutcome job = run_child(
            {.arguments = {(bin / name.program).string(), bitmap}, .environment = {{"VOLTENA_PRINTER", stream}}});
        EXPECT_EQ(job.status, ExitStatus::exited(0)) << job.standard_error;
        EXPECT_EQ(job.standard_output.rfind(std::string("VOLTENA 24Bit COLOR BMP PRINT V2.0") + name.mode_line, 0), 0u)
            << job.standard_output;
        EXPECT_TRUE(expected.matches(test_support::read_file(stream)));
    }

    const ChildOutcome preview = run_child(
        {.arguments = {(bin / "voltena-preview").string(), directory / "voltena.prn", directory / "fixture.png"}});
    ASSERT_EQ(preview.status, ExitStatus::exited(0)) << preview.standard_error;
    EXPECT_EQ(preview_tests::first_difference(preview_tests::magnified(picture, 8),
                                              preview_tests::read_png(directory / "fixture.png")),
              "");
}

std::string text_of(const std::vector<uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// What Debian asks of every package's doc directory: the copyright file in its machine-readable
// form, and the changelog compressed with gzip -9n (no name, no time stamp), its newest entry the
// package's own version.
TEST(DebianPackage, CarriesTheLicenceCopyrightAndChangelog)
{
    ScratchDirectory directory;
    const std::string package = make_package(directory);
    ASSERT_FALSE(package.empty());
    const std::string root = directory / "root";
    ASSERT_EQ(run_child({.arguments = {"dpkg", "-x", package, root}}).status, ExitStatus::exited(0));
    const fs::path doc = fs::path(root) / "usr/share/doc/voltena";

    EXPECT_EQ(read_file(doc / "LICENSE"), read_file(SOURCE_DIR "/LICENSE"));
    const std::string licence = text_of(read_file(doc / "LICENSE"));
    EXPECT_NE(licence.find("Apache License\n                           Version 2.0, January 2004"), std::string::npos);
    EXPECT_NE(licence.find("END OF TERMS AND CONDITIONS"), std::string::npos);

    const std::string copyright = text_of(read_file(doc / "copyright"));
    EXPECT_TRUE(copyright.starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        << copyright;
    EXPECT_NE(copyright.find("\nFiles: *\n"), std::string::npos);
    EXPECT_NE(copyright.find("\nLicense: Apache-2.0\n"), std::string::npos);
    EXPECT_NE(copyright.find("/usr/share/common-licenses/Apache-2.0"), std::string::npos);

    const std::vector<uint8_t> changelog = read_file(doc / "changelog.gz");
    ASSERT_GE(changelog.size(), 10u);
    EXPECT_EQ(changelog[0], 0x1f);
    EXPECT_EQ(changelog[1], 0x8b);
    constexpr uint8_t GZIP_NAME_FLAG = 0x08;
    EXPECT_EQ(changelog[3] & GZIP_NAME_FLAG, 0) << "the compressed file names the original";
    EXPECT_EQ(std::vector<uint8_t>(changelog.begin() + 4, changelog.begin() + 8), std::vector<uint8_t>(4, 0))
        << "the compressed file has a time stamp";
    const ChildOutcome unpacked = run_child({.arguments = {"gzip", "-dc", doc / "changelog.gz"}});
    ASSERT_EQ(unpacked.status, ExitStatus::exited(0)) << unpacked.standard_error;
    const std::string changelog_text = directory / "changelog";
    test_support::write_file(changelog_text, test_support::bytes_of(unpacked.standard_output));
    const ChildOutcome parsed =
        run_child({.arguments = {"dpkg-parsechangelog", "-l", changelog_text, "--show-field", "Version"}});
    const ChildOutcome version = run_child({.arguments = {"dpkg-deb", "--field", package, "Version"}});
    ASSERT_EQ(parsed.status, ExitStatus::exited(0)) << parsed.standard_error;
    EXPECT_EQ(parsed.standard_output, version.standard_output);
}

}  // namespace
