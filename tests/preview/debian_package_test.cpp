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

}  // namespace
