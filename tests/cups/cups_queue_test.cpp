#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "printer/host/stream_parser.h"
#include "tests/cups/printed_page.h"
#include "tests/cups/private_cups.h"
#include "tests/cups/test_documents.h"
#include "tests/printer_app/documents.h"
#include "tests/support/application_server.h"
#include "tests/support/scratch_directory.h"

// The application behind CUPS, as a desktop prints to it: a cupsd of the test's own with a
// driverless queue that lpadmin -m everywhere makes from the application's printer, lp for each
// document, and a listener standing in for the network print server the application sends the
// printer's stream to.

namespace {

using namespace cups_tests;
using printer_app_tests::PageStreams;
using test_support::Picture;

constexpr const char* QUEUE = "voltena";

class CupsQueue : public testing::Test {
protected:
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "a cupsd of the test's own runs its filters as lp, which needs root";
        printer_.emplace();
        application_.emplace();
        application_->add_printer(printer_->uri());
        cups_.emplace();
        cups_->add_driverless_queue(QUEUE, application_->printer_uri());
    }

    // cupsd first, so that nothing is sent to the application while it stops.
    void TearDown() override
    {
        cups_.reset();
        application_.reset();
        printer_.reset();
    }

    std::string document(const std::string& name) const { return documents_ / name; }

    // Prints the file with lp and its options; once its job has completed, the pages the printer
    // received.
    PageStreams print(const std::string& file, const std::vector<std::string>& options = {})
    {
        const auto started = std::chrono::steady_clock::now();
        const int job = cups_->print(QUEUE, file, options);
        if (job == 0)
            return {};
        const bool listed = cups_->wait_until_listed_as_completed(QUEUE, job, 120);
        JobAttributes ended = cups_->job_attributes(job);
        EXPECT_TRUE(listed) << file << " is not listed by lpstat -W completed\n" << cups_->job_log(job);
        EXPECT_EQ(ended["job-state"], "completed")
            << file << ": " << ended["job-state-reasons"] << ", " << ended["job-printer-state-message"] << "\n"
            << cups_->job_log(job);
        // CUPS 2.4's ipp backend takes a job the printer aborted for one that completed, when the
        // job ends before the backend's watch looks: the application's own word on it counts too.
        const printer_app_tests::IppAnswer printed = application_->wait_for_job_end(static_cast<int>(++jobs_), 30);
        EXPECT_EQ(printed["job-state"], "completed")
            << file << " at the application: " << printed["job-state-reasons"] << ", " << printed["job-state-message"];
        const std::vector<std::vector<uint8_t>> received = printer_->wait_for_jobs(jobs_, 30);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (received.size() < jobs_) {
            ADD_FAILURE() << "the printer received nothing for " << file;
            return {};
        }
        PageStreams streams = printer_app_tests::split_pages(received[jobs_ - 1]);
        EXPECT_TRUE(streams.rest.empty()) << file << ": " << streams.rest.size()
                                          << " bytes after the last complete page";
        // The magnification says the resolution CUPS rasterised at: 2 for 75 dpi, 1 for 150.
        const printer_stream::ParsedStream first = printer_stream::parse_stream(streams.pages.empty() ? streams.rest : streams.pages[0]);
        std::printf("[ through CUPS ] %s: job %d %s in %.2f s, %zu pages, magnification %d\n",
                    file.substr(file.rfind('/') + 1).c_str(), job, ended["job-state"].c_str(), seconds,
                    streams.pages.size(), first.rows.empty() ? 0 : first.rows.front().horizontal);
        return streams;
    }

    test_support::ScratchDirectory documents_;
    std::optional<printer_app_tests::SocketPrinter> printer_;
    std::optional<printer_app_tests::ApplicationServer> application_;
    std::optional<PrivateCups> cups_;
    size_t jobs_ = 0;
};

// A part of the photo, in its pixels, and the same part on the printed page.
struct PhotoPart {
    const char* name;
    int32_t left, top, right, bottom;
};

Tally tally_of(const Picture& photo, const PhotoPart& part)
{
    Tally tally;
    double count = 0;
    for (int32_t y = part.top; y < part.bottom; ++y) {
        for (int32_t x = part.left; x < part.right; ++x) {
            const test_support::Pixel& pixel = photo.rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
            tally.red += pixel.red;
            tally.green += pixel.green;
            tally.blue += pixel.blue;
            ++count;
        }
    }
    tally.red /= count;
    tally.green /= count;
    tally.blue /= count;
    return tally;
}

PointBox on_page(const Picture& photo, const PhotoPart& part)
{
    const PointBox& box = PdfLayout::PHOTO;
    const double across = (box.right - box.left) / photo.width, down = (box.top - box.bottom) / photo.height();
    return {box.left + part.left * across, box.top - part.bottom * down, box.left + part.right * across,
            box.top - part.top * down};
}

TEST_F(CupsQueue, APdfOfTextAndAPhotoPrintsBothPagesWithThePhotoWhereThePdfPutsIt)
{
    const Picture photo = landscape_photo();
    write_pdf(document("document.pdf"), photo);
    const PageStreams streams = print(document("document.pdf"));
    ASSERT_EQ(streams.pages.size(), 2u);

    const PrintedPage first(streams.pages[0]);
    EXPECT_NEAR(static_cast<double>(first.width()), 1275, 1) << "US Letter across, in dots";
    EXPECT_EQ(first.height(), 1650);
    // The sun at the top right tells a photo turned or mirrored from one in place.
    const PhotoPart parts[] = {{"sky", 10, 10, 200, 130}, {"sun", 233, 38, 267, 72}, {"ground", 10, 160, 310, 230}};
    for (const PhotoPart& part : parts) {
        const Tally expected = tally_of(photo, part);
        const Tally printed = first.tally(dots_of(on_page(photo, part), 3));
        EXPECT_NEAR(printed.red, expected.red, 35) << part.name;
        EXPECT_NEAR(printed.green, expected.green, 35) << part.name;
        EXPECT_NEAR(printed.blue, expected.blue, 35) << part.name;
    }
    const Tally title = first.tally(dots_of(PdfLayout::TITLE));
    const Tally paragraph = first.tally(dots_of(PdfLayout::PARAGRAPH));
    EXPECT_GT(title.dark, 0.08);
    EXPECT_LT(title.dark, 0.6);
    EXPECT_GT(paragraph.dark, 0.05);
    EXPECT_LT(paragraph.dark, 0.6);
    EXPECT_EQ(first.dark_bands(dots_of(PdfLayout::TITLE)), 1);
    EXPECT_EQ(first.dark_bands(dots_of(PdfLayout::PARAGRAPH)), 4) << "the paragraph's lines";
    EXPECT_GT(first.tally(dots_of(PdfLayout::BLANK_BETWEEN)).paper, 0.999);
    EXPECT_GT(first.tally(dots_of(PdfLayout::BLANK_BESIDE)).paper, 0.999);
    EXPECT_GT(first.tally(dots_of({0, 0, 612, 18})).paper, 0.999) << "the bottom margin";
    EXPECT_GT(first.tally(dots_of({0, 774, 612, 792})).paper, 0.999) << "the top margin";

    const PrintedPage second(streams.pages[1]);
    EXPECT_EQ(second.dark_bands(dots_of(PdfLayout::SECOND_PAGE_TEXT)), 1);
    EXPECT_GT(second.tally(dots_of(PdfLayout::PHOTO)).paper, 0.999) << "the second page has no photo";
}

// The queue sends a PDF as it is, and the application renders it at 150 dpi, the resolution of
// CUPS's default quality.
TEST_F(CupsQueue, APdfReachesTheApplicationAsPdfAndPrintsAt150Dpi)
{
    const test_support::Pixel green{0, 160, 0}, purple{160, 0, 160};
    printer_app_tests::write_pdf(document("two.pdf"), {{612, 792, 0, green}, {612, 792, 0, purple}});
    const PageStreams streams = print(document("two.pdf"));
    ASSERT_EQ(streams.pages.size(), 2u);
    const printer_app_tests::IppAnswer job = application_->job_attributes(1);
    EXPECT_EQ(job["document-format-supplied"], "application/pdf");
    const test_support::Pixel colours[] = {green, purple};
    for (size_t number = 0; number < 2; ++number) {
        const printer_stream::ParsedStream parsed = printer_stream::parse_stream(streams.pages[number]);
        ASSERT_FALSE(parsed.rows.empty());
        EXPECT_EQ(parsed.rows.front().horizontal, 1) << "page " << number + 1 << " at 150 dpi";
        const PrintedPage page(streams.pages[number]);
        const Tally middle = page.tally({page.width() / 2 - 10, page.height() / 2 - 10, page.width() / 2 + 10,
                                         page.height() / 2 + 10});
        EXPECT_NEAR(middle.red, colours[number].red, 8) << "page " << number + 1;
        EXPECT_NEAR(middle.green, colours[number].green, 8) << "page " << number + 1;
        EXPECT_NEAR(middle.blue, colours[number].blue, 8) << "page " << number + 1;
    }
}

TEST_F(CupsQueue, PlainTextPrintsAPageForEachFormFeedWithItsLines)
{
    test_support::write_file(document("note.txt"), [] {
        const std::string text = three_page_text();
        return std::vector<uint8_t>(text.begin(), text.end());
    }());
    const PageStreams streams = print(document("note.txt"));
    ASSERT_EQ(streams.pages.size(), 3u);
    // CUPS makes it a PDF, which the application renders.
    EXPECT_EQ(application_->job_attributes(1)["document-format-supplied"], "application/pdf");
    for (size_t page = 0; page < streams.pages.size(); ++page) {
        const PrintedPage printed(streams.pages[page]);
        const int64_t middle = printed.height() / 2;
        EXPECT_EQ(printed.dark_bands({0, 0, printed.width(), middle}), static_cast<int>(page + 1))
            << "page " << page + 1 << " holds as many lines as its number";
        EXPECT_EQ(printed.tally({0, middle, printed.width(), printed.height()}).dark, 0) << "page " << page + 1;
    }
}

TEST_F(CupsQueue, JpegAndPngPicturesPrintWholeAPageEach)
{
    struct Case {
        const char* file;
        int32_t width, height;
    };
    const Case cases[] = {{"landscape.jpg", 640, 480}, {"portrait.png", 480, 640}};
    for (const Case& picture_case : cases) {
        const std::string file = document(picture_case.file);
        const Picture picture = printer_app_tests::picture_with_marked_edges(picture_case.width, picture_case.height);
        if (std::string(picture_case.file).ends_with(".jpg"))
            printer_app_tests::write_jpeg(file, picture);
        else
            printer_app_tests::write_png(file, picture);
        const PageStreams streams = print(file);
        ASSERT_EQ(streams.pages.size(), 1u) << picture_case.file;
        const PrintedPage page(streams.pages[0]);
        // Every edge's mark is there, inside the quarter-inch margins: nothing was cut off.
        DotBox whole{INT64_MAX, INT64_MAX, -1, -1};
        const struct {
            const char* edge;
            uint8_t red, green, blue;
        } marks[] = {{"top", 255, 0, 0}, {"bottom", 0, 0, 255}, {"left", 0, 255, 0}, {"right", 0, 0, 0}};
        for (const auto& mark : marks) {
            const PrintedPage::Extent extent = page.extent_of(mark.red, mark.green, mark.blue);
            EXPECT_GT(extent.dots, 1000) << picture_case.file << ": the " << mark.edge << " edge is missing";
            EXPECT_GE(extent.box.left, 36) << picture_case.file << ", " << mark.edge;
            EXPECT_GE(extent.box.top, 36) << picture_case.file << ", " << mark.edge;
            EXPECT_LE(extent.box.right, page.width() - 36) << picture_case.file << ", " << mark.edge;
            EXPECT_LE(extent.box.bottom, page.height() - 36) << picture_case.file << ", " << mark.edge;
            whole = {std::min(whole.left, extent.box.left), std::min(whole.top, extent.box.top),
                     std::max(whole.right, extent.box.right), std::max(whole.bottom, extent.box.bottom)};
        }
        EXPECT_GT(whole.bottom - whole.top, 1400) << picture_case.file << ": the picture does not use the page";
        EXPECT_GT(whole.right - whole.left, 1000) << picture_case.file << ": the picture does not use the page";
    }
}

// The pages received: copies copies of each of a document's pages, the same in every copy,
// collated (the whole document again for each copy) or not (each page copies times over).
void expect_copies(const PageStreams& streams, size_t copies, size_t pages, bool collated, const char* file)
{
    ASSERT_EQ(streams.pages.size(), copies * pages) << file;
    for (size_t at = 0; at < streams.pages.size(); ++at) {
        const size_t page = collated ? at % pages : at / copies;
        const size_t first = collated ? page : page * copies;
        EXPECT_TRUE(streams.pages[at] == streams.pages[first]) << file << ": page " << page + 1 << ", sheet " << at + 1;
        EXPECT_FALSE(page > 0 && streams.pages[at] == streams.pages[0]) << file << ": sheet " << at + 1;
    }
}

// lp -n 2 of text: CUPS makes it a PDF and hands it over with its copies, which the application
// prints collated or not as lp asks.
TEST_F(CupsQueue, CopiesOfTextAreEachPageOfEveryCopy)
{
    test_support::write_file(document("note.txt"), [] {
        const std::string text = three_page_text();
        return std::vector<uint8_t>(text.begin(), text.end());
    }());
    expect_copies(print(document("note.txt"), {"-n", "2", "-o", "collate=false"}), 2, 3, false, "note.txt");
    expect_copies(print(document("note.txt"), {"-n", "2", "-o", "collate=true"}), 2, 3, true, "note.txt, collated");
}

// lp -n 2 of a picture: CUPS hands the file over as it is, with its copies, and the printer
// prints them. (CUPS 2.4's queue for a printer that takes no PDF says its own filters make the
// copies, cupsManualCopies, and then runs none for a picture the printer takes: the copies were
// lost before the printer heard of them.)
TEST_F(CupsQueue, CopiesOfPicturesReachThePrinterWhenItTakesPdf)
{
    const Picture picture = printer_app_tests::picture_with_marked_edges(640, 480);
    printer_app_tests::write_jpeg(document("landscape.jpg"), picture);
    printer_app_tests::write_png(document("landscape.png"), picture);
    for (const char* file : {"landscape.jpg", "landscape.png"})
        expect_copies(print(document(file), {"-n", "2"}), 2, 1, true, file);
}

// CUPS sends a file of no format it knows as it is, in a Create-Job and then a Send-Document;
// the application refuses the document, and the job it made for it ends there, aborted, rather
// than waiting for a document for ever.
TEST_F(CupsQueue, AFileOfNoKnownFormatEndsItsJobAbortedWithTheReason)
{
    std::vector<uint8_t> noise(8192);
    uint32_t state = 12345;
    for (uint8_t& byte : noise) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    noise[0] = 0x01;
    test_support::write_file(document("noise.bin"), noise);
    const int job = cups_->print(QUEUE, document("noise.bin"));
    ASSERT_NE(job, 0);
    const printer_app_tests::IppAnswer ended = application_->wait_for_job_end(1, 60);
    EXPECT_EQ(ended["job-state"], "aborted") << ended["job-state-reasons"] << "\n" << cups_->job_log(job);
    EXPECT_NE(ended["job-state-message"].find("cannot be told from its first bytes"), std::string::npos)
        << ended["job-state-message"];
    EXPECT_EQ(printer_->bytes_received(), 0u);
}

}  // namespace
