/*
 * Each test writes a document into the server's scratch directory, sends it to the printer and
 * compares the answer with fixed phrases, so rewording a message in the program means changing it
 * here too. Refusals show up at two points: the submit command fails with words on standard error,
 * or a job is accepted and ends aborted with the words in job-state-message. One test goes the
 * other way and follows an accepted picture through to the page the printer receives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/printer_app/documents.h"
#include "tests/support/application_server.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/exif_data.h"

// What a person is told of a document the printer does not print, through the program's own
// submit and libcups, from a real server.

namespace {

using namespace printer_app_tests;
using test_support::ExitStatus;
using test_support::write_file;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::vector<uint8_t> bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

// A server with a printer on a listener of the test's own.
class RefusalWords : public testing::Test {
protected:
    // Both members are built before this body runs, so the printer's URI is ready to be
    // registered.
    RefusalWords() { server.add_printer(printer.uri()); }
    ApplicationServer server;
    SocketPrinter printer;
};

TEST_F(RefusalWords, AFormatTheServerKnowsButDoesNotPrintIsNamedWithWhatToMakeOfIt)
{
    const struct {
        const char* file;
        // Binary samples pass an explicit length, because a string built from a bare literal ends
        // at its first zero byte: the TIFF header would shrink to "II*".
        std::string bytes;
        const char* named;
        const char* advice;
    } cases[] = {
        {"animation.gif", std::string("GIF89a\x10\0\x10\0\0\0\0;", 13), "image/gif: a GIF image", "convert it to PNG"},
        {"scan.tif", std::string("II*\0\x08\0\0\0\0\0", 10), "image/tiff: a TIFF image", "convert it to PNG"},
        {"letter.docx", std::string("PK\x03\x04\x14\0\x06\0", 8) + "[Content_Types].xml", "an office document",
         "CUPS queue"},
        {"drawing.ps", "%!PS-Adobe-3.0\n%%Pages: 1\nshowpage\n", "a PostScript document", "CUPS queue"},
    };
    for (const auto& refused : cases) {
        const std::string path = server.scratch() / refused.file;
        write_file(path, bytes_of(refused.bytes));
        const test_support::ChildOutcome submitted = server.run({"submit", "-d", "photo", path});
        EXPECT_NE(submitted.status, ExitStatus::exited(0)) << refused.file;
        EXPECT_TRUE(contains(submitted.standard_error, refused.named)) << refused.file << ": " << submitted.standard_error;
        EXPECT_TRUE(contains(submitted.standard_error, refused.advice)) << refused.file << ": " << submitted.standard_error;
        EXPECT_TRUE(contains(submitted.standard_error, "does not print")) << refused.file;
    }
}

TEST_F(RefusalWords, AnEmptyDocumentIsSaidToBeEmpty)
{
    const std::string path = server.scratch() / "empty.jpg";
    write_file(path, {});
    const test_support::ChildOutcome submitted = server.run({"submit", "-d", "photo", path});
    EXPECT_NE(submitted.status, ExitStatus::exited(0));
    EXPECT_TRUE(contains(submitted.standard_error, "The document is empty (0 bytes)")) << submitted.standard_error;
}

TEST_F(RefusalWords, AMediaTypeInCapitalsIsTheSameType)
{
    const std::string path = server.scratch() / "photo.jpg";
    write_jpeg(path, test_support::random_picture(64, 48, 1));
    const IppAnswer sent = server.print_job(path, "IMAGE/JPEG");
    // IPP status codes below 0x0100 are the successful ones; without this stop, std::stoi would
    // throw on a missing job-id.
    ASSERT_LT(sent.status, 0x0100) << sent.status_text;
    const IppAnswer ended = server.wait_for_job_end(std::stoi(sent["job-id"]));
    EXPECT_EQ(ended["job-state"], "completed") << ended["job-state-message"];
    EXPECT_EQ(split_pages(printer.wait_for_jobs(1).at(0)).pages.size(), 1u);
}

TEST_F(RefusalWords, APictureTooLargeNamesTheLimit)
{
    // A small PNG whose header claims 20000 x 20000 pixels.
    std::vector<uint8_t> png = png_of(test_support::random_picture(8, 8, 2));
    // In a PNG the width is at bytes 16 to 19 and the height at 20 to 23, high byte first: 20000
    // is 0x4E20, so each becomes 00 00 4E 20.
    for (int k = 0; k < 4; ++k) {
        png[16 + static_cast<size_t>(k)] = static_cast<uint8_t>(20000u >> (24 - 8 * k));
        png[20 + static_cast<size_t>(k)] = static_cast<uint8_t>(20000u >> (24 - 8 * k));
    }
    // The IHDR checksum covers the 4 type bytes and 13 data bytes from offset 12, and is stored at
    // offset 29. It must match the altered size, or the file would be a damaged PNG instead of a
    // large one.
    const uint32_t crc = test_support::png_chunk_checksum(png.data() + 12, 17);
    for (int k = 0; k < 4; ++k)
        png[29 + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    const std::string path = server.scratch() / "huge.png";
    write_file(path, png);
    const IppAnswer ended = server.wait_for_job_end(server.submit(path));
    EXPECT_EQ(ended["job-state"], "aborted");
    EXPECT_TRUE(contains(ended["job-state-message"], "20000x20000 pixels is too large to print: the printer takes "
                                                     "pictures of at most 16384x16384 pixels"))
        << ended["job-state-message"];
}

}  // namespace
