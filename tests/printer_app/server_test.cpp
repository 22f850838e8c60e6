/*
 * Sends documents through a running printer application and checks both the IPP answers and the
 * exact bytes that reach a listening socket. A test writes a raster, bitmap, picture, PDF or
 * ready-made stream into the scratch folder, submits it, waits for the job to end, and then takes
 * the listener's record of that job. The record is compared with a reference stream, or decoded
 * back into a picture whose coloured edges and centre show size, position and turning. The
 * listener's jobs are indexed from 0 in the order they came, so a later check in the same test
 * must wait for one more job and take the next index. Refused jobs take an index too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "printer/host/stream_parser.h"
#include "tests/printer_app/documents.h"
#include "tests/support/application_server.h"
#include "tests/support/child_process.h"
#include "tests/support/printer_stream.h"

// The application end to end: a real server, real IPP clients (ipptool, libcups and the
// program's own submit), a listener standing in for a network print server.

namespace {

using namespace printer_app_tests;
using test_support::ExitStatus;
using test_support::read_file;
using test_support::write_file;

using Served = ServedPrinter;

// Wraps the expected bytes as a single raw piece so that ExpectedStream does the comparing. Its
// result carries the explanation of a mismatch, which a plain vector comparison in EXPECT_EQ would
// not give in terms of the stream.
testing::AssertionResult same_stream(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual)
{
    test_support::ExpectedStream pieces;
    pieces.raw(expected, "voltena's stream");
    return pieces.matches(actual);
}

TEST(Server, PwgRasterPagesFromIpptoolReachThePrinterAsVoltenaSendsThemSavedAsBitmaps)
{
    Served served;
    // The pages differ in height, 1650 and 300 rows, so pages that were swapped, repeated or
    // merged could not match their reference streams.
    const std::vector<Picture> pages = {test_support::random_picture(1275, 1650, 1),
                                        test_support::random_picture(1275, 300, 2)};
    write_pwg_raster(served.path("pages.pwg"), pages, 150, RasterColour::SRGB);
    const test_support::ChildOutcome ipptool = test_support::run_child(
        {.arguments = {"ipptool", "-t", "-f", served.path("pages.pwg"), "-d", "filetype=image/pwg-raster",
                       served.server.printer_uri(), PRINT_JOB_TEST}});
    ASSERT_EQ(ipptool.status, ExitStatus::exited(0)) << ipptool.standard_output;
    // The job was made by ipptool, which hands no id back to the test. The server is new and this
    // is its first job, so the id is 1.
    EXPECT_EQ(served.server.wait_for_job_end(1)["job-state"], "completed");

    const PageStreams streams = split_pages(served.printer.wait_for_jobs(1).at(0));
    // This must be an ASSERT, because the loop below indexes streams.pages by the number of pages
    // sent.
    ASSERT_EQ(streams.pages.size(), 2u);
    EXPECT_TRUE(streams.rest.empty());
    for (size_t page = 0; page < pages.size(); ++page)
        EXPECT_TRUE(same_stream(voltena_stream_of(pages[page]), streams.pages[page])) << "page " << page + 1;
}

TEST(Server, GreyAndDraftRasterPagesFromSubmitPrintAtTheirSize)
{
    Served served;
    // At 75 dpi a row of 637 dots, doubled by the printer, covers 1274 of the 1275 dots of a
    // Letter page at 150 dpi.
    const Picture grey = grey_of(test_support::random_picture(637, 400, 3));
    write_pwg_raster(served.path("draft.pwg"), {grey}, 75, RasterColour::SGRAY);
    const int job = served.server.submit(served.path("draft.pwg"));
    EXPECT_EQ(served.server.wait_for_job_end(job)["job-state"], "completed");
    const std::vector<uint8_t> stream = served.printer.wait_for_jobs(1).at(0);
    EXPECT_TRUE(same_stream(voltena_stream_of(grey), stream));
    const printer_stream::ParsedStream parsed = printer_stream::parse_stream(stream);
    // Stops the test on an incomplete stream before rows.front() is read, since front() on an
    // empty vector is undefined.
    ASSERT_EQ(parsed.end, printer_stream::StreamEnd::COMPLETE);
    EXPECT_EQ(parsed.rows.front().horizontal, 2) << "a 75 dpi page is magnified by 2";
}

TEST(Server, BitmapsPrintByteForByteAsVoltenaPrintsThem)
{
    Served served;
    const Picture picture = test_support::random_picture(321, 77, 4);
    const std::vector<test_support::RowOrder> orders = {test_support::RowOrder::BOTTOM_UP,
                                                        test_support::RowOrder::TOP_DOWN};
    int job = 0;
    // Both passes write to the same path, so each job has to end before the next pass replaces the
    // file. The picture is the same in both row orders, and therefore one reference stream serves
    // for both jobs.
    for (const test_support::RowOrder order : orders) {
        write_file(served.path("picture.bmp"), test_support::encode_bitmap(picture, order));
        job = served.server.submit(served.path("picture.bmp"));
        EXPECT_EQ(served.server.wait_for_job_end(job)["job-state"], "completed");
    }
    const auto jobs = served.printer.wait_for_jobs(2);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_TRUE(same_stream(voltena_stream_of(picture), jobs[0]));
    EXPECT_TRUE(same_stream(voltena_stream_of(picture), jobs[1])) << "stored top row first";
}

// Each printer's job is its own: while one printer takes nothing, a BMP job to another printer of
// the same server prints whole, and the first job then prints whole too once its printer reads.
TEST(Server, ABitmapJobIsNotHeldByAnotherPrintersJob)
{
    // The server and its printers are built separately here because the test needs two printers on
    // one server. The names given to add_printer are the ones later used to submit to a printer
    // and to ask about its jobs.
    ApplicationServer server;
    SocketPrinter stalled;
    SocketPrinter other;
    server.add_printer(stalled.uri(), "stalled");
    server.add_printer(other.uri(), "other");
    // Far more printer stream than the connection's buffers and the output's queue hold, so the
    // stalled printer's job stays inside its rows.
    const Picture picture = test_support::random_picture(1280, 2000, 16);
    const std::string path = server.scratch() / "picture.bmp";
    write_file(path, test_support::encode_bitmap(picture));
    const std::vector<uint8_t> expected = voltena_stream_of(picture);

    // The pause has to come before the submit, or the printer could read some of the job and the
    // check for zero bytes below would fail.
    stalled.pause(true);
    const int held = server.submit(path, {}, "stalled");
    // Waits until the first job is being worked on before sending the second. Otherwise the second
    // could finish before the first had begun, and the test would show nothing about one holding
    // up the other.
    ASSERT_TRUE(server.wait_for_job_state(held, "processing", 30, "stalled"));
    const int free_job = server.submit(path, {}, "other");
    EXPECT_EQ(server.wait_for_job_end(free_job, 30, "other")["job-state"], "completed");
    // Asked after the other job has completed: finding this one still processing proves that the
    // two overlapped.
    EXPECT_EQ(server.job_attributes(held, "stalled")["job-state"], "processing")
        << "the stalled printer's job ended before its printer read a byte";
    EXPECT_EQ(stalled.bytes_received(), 0u);

    // Reading must resume before the wait below, because the held job cannot finish while its
    // printer takes nothing.
    stalled.pause(false);
    EXPECT_EQ(server.wait_for_job_end(held, 60, "stalled")["job-state"], "completed");
    EXPECT_TRUE(same_stream(expected, other.wait_for_jobs(1).at(0)));
    EXPECT_TRUE(same_stream(expected, stalled.wait_for_jobs(1).at(0)));
}

TEST(Server, APrinterStreamIsSentAsItStandsAndAMalformedOneIsRefusedWithItsOffset)
{
    // The stream is first sent intact, naming its format, and then with one byte changed through
    // the program's own submit, which is given no format here.
    Served served;
    const std::vector<uint8_t> stream = voltena_stream_of(test_support::random_picture(200, 20, 5));
    write_file(served.path("picture.prn"), stream);
    const IppAnswer sent = served.server.print_job(served.path("picture.prn"), "application/vnd.voltena-stream");
    // IPP keeps the status codes below 0x0100 for success, so an answer such as
    // successful-ok-ignored-or-substituted-attributes passes as well as plain successful-ok.
    ASSERT_LT(sent.status, 0x0100) << sent.status_text;
    EXPECT_EQ(served.server.wait_for_job_end(1)["job-state"], "completed");
    EXPECT_TRUE(same_stream(stream, served.printer.wait_for_jobs(1).at(0)));

    std::vector<uint8_t> broken = stream;
    broken[30] = 'X';  // inside the first row's command
    write_file(served.path("broken.prn"), broken);
    const int job = served.server.submit(served.path("broken.prn"));
    const IppAnswer ended = served.server.wait_for_job_end(job);
    EXPECT_EQ(ended["job-state"], "aborted");
    // The offset in the message counts from 0, like the index of the byte changed above:
    // broken[30] is reported as offset 30.
    EXPECT_NE(ended["job-state-message"].find("offset 30"), std::string::npos) << ended["job-state-message"];
    EXPECT_NE(ended["job-state-reasons"].find("document-format-error"), std::string::npos);
    // The refused job still appears at the listener as a job of its own with no bytes in it, so
    // the test waits for two and expects the second to be empty.
    const auto jobs = served.printer.wait_for_jobs(2);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_TRUE(jobs[1].empty()) << "nothing of a refused stream is sent";
}

TEST(Server, AJobHeldByJobHoldUntilSaysWhyAndPrintsOnceReleased)
{
    Served served;
    const Picture picture = test_support::random_picture(200, 20, 6);
    write_file(served.path("picture.bmp"), test_support::encode_bitmap(picture, test_support::RowOrder::BOTTOM_UP));
    const IppAnswer held = served.server.print_job(served.path("picture.bmp"), "image/bmp",
                                                   {{"job-hold-until", "indefinite"}});
    ASSERT_LT(held.status, 0x0100) << held.status_text;
    EXPECT_EQ(held["job-state"], "pending-held");
    EXPECT_EQ(held["job-state-reasons"], "job-hold-until-specified");
    const int job = std::stoi(held["job-id"]);
    // The reason is asked for again with a separate request, so it is known to be kept with the
    // job and not merely put in the answer to Print-Job.
    EXPECT_EQ(served.server.job_attributes(job)["job-state-reasons"], "job-hold-until-specified");

    // A test file in ipptool's own language. ipptool fills in $uri from its command line and $user
    // from the user running it, while the job id is written in here. The STATUS line makes ipptool
    // exit with a failure on any other answer, which the exit check below relies on.
    const std::string release =
               "{ OPERATION Release-Job GROUP operation-attributes-tag ATTR charset attributes-charset utf-8 "
               "ATTR naturalLanguage attributes-natural-language en ATTR uri printer-uri $uri "
               "ATTR integer job-id " + std::to_string(job) + " ATTR name requesting-user-name $user "
               "STATUS successful-ok }\n";
    write_file(served.path("release.test"), std::vector<uint8_t>(release.begin(), release.end()));
    const test_support::ChildOutcome released = test_support::run_child(
        {.arguments = {"ipptool", "-t", served.server.printer_uri(), served.path("release.test")}});
    ASSERT_EQ(released.status, ExitStatus::exited(0)) << released.standard_output;
    const IppAnswer ended = served.server.wait_for_job_end(job);
    EXPECT_EQ(ended["job-state"], "completed");
    EXPECT_EQ(ended["job-state-reasons"], "job-completed-successfully");
    EXPECT_TRUE(same_stream(voltena_stream_of(picture), served.printer.wait_for_jobs(1).at(0)));
}

// A 640x480 picture fits the area inside the margins, 1201x1576 dots, at only 1201x900 when
// upright, but at about 1182x1576 when turned. The 3200x2400 one at half size is 1600x1200, still
// more than those 1576x1182 dots.
TEST(Server, PicturesPrintWholeAndTurnedToUseThePage)
{
    Served served;
    struct Case {
        const char* file;
        int32_t width, height;
        bool jpeg;
    };
    // The large one is decoded at half its size, which still has a pixel for each dot.
    const Case cases[] = {{"landscape.jpg", 640, 480, true},  {"portrait.jpg", 480, 640, true},
                          {"landscape.png", 640, 480, false}, {"portrait.png", 480, 640, false},
                          {"large.jpg", 3200, 2400, true}};
    for (const Case& picture_case : cases) {
        // The edges are marked in pure colours, red at the top, blue at the bottom and green at
        // the left, so the extents found further down tell both where the picture lies and which
        // way it was turned.
        const Picture picture = picture_with_marked_edges(picture_case.width, picture_case.height);
        if (picture_case.jpeg)
            write_jpeg(served.path(picture_case.file), picture);
        else
            write_png(served.path(picture_case.file), picture);
        const int job = served.server.submit(served.path(picture_case.file));
        // Waiting for each job before submitting the next keeps the listener's jobs in the order
        // of the cases, which lets jobs[i] be matched with cases[i] below.
        EXPECT_EQ(served.server.wait_for_job_end(job)["job-state"], "completed") << picture_case.file;
    }
    const auto jobs = served.printer.wait_for_jobs(std::size(cases));
    ASSERT_EQ(jobs.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& picture_case = cases[i];
        const Picture page = picture_of_stream(jobs[i]);
        ASSERT_EQ(page.width, 1275) << picture_case.file;
        ASSERT_EQ(page.height(), 1650) << picture_case.file;
        const MarkExtent top = extent_of(page, {255, 0, 0});
        const MarkExtent bottom = extent_of(page, {0, 0, 255});
        const MarkExtent left = extent_of(page, {0, 255, 0});
        ASSERT_TRUE(top.found() && bottom.found() && left.found()) << picture_case.file << ": an edge was cut off";
        const bool landscape = picture_case.width > picture_case.height;
        // Turned a quarter counter-clockwise, the picture's top edge runs down the page's left.
        const MarkExtent& long_edge = landscape ? top : left;
        // The marked edge should be about 1576 dots long, and 1300 leaves room for scaling. A
        // landscape picture left unturned fails here, since its top edge would run across the page
        // and be only a few dots high.
        EXPECT_GT(long_edge.height(), 1300) << picture_case.file << ": the picture does not use the page's length";
        EXPECT_LT(long_edge.width(), 40) << picture_case.file;
        // Whole, inside the quarter-inch margins (37 dots at 150 dpi).
        for (const MarkExtent& mark : {top, bottom, left}) {
            // The margin is 37.5 dots, 0.25 inch at 150 dpi. A limit of 36 allows for rounding by
            // a dot at this side.
            EXPECT_GE(mark.left, 36) << picture_case.file;
            EXPECT_GE(mark.top, 36) << picture_case.file;
            EXPECT_LE(mark.right, 1275 - 37) << picture_case.file;
            EXPECT_LE(mark.bottom, 1650 - 37) << picture_case.file;
        }
    }
}

TEST(Server, DraftPicturesGoAtHalfTheResolutionForThePrinterToMagnify)
{
    Served served;
    write_jpeg(served.path("photo.jpg"), test_support::random_picture(300, 200, 6));
    const int job = served.server.submit(served.path("photo.jpg"), {"print-quality=draft"});
    EXPECT_EQ(served.server.wait_for_job_end(job)["job-state"], "completed");
    const printer_stream::ParsedStream parsed = printer_stream::parse_stream(served.printer.wait_for_jobs(1).at(0));
    ASSERT_EQ(parsed.end, printer_stream::StreamEnd::COMPLETE);
    // Half of the 1275x1650 page: 1650 / 2 gives 825 rows and 1275 / 2 rounds down to 637 dots.
    // The factor of 2 in each row brings them back to the page's width.
    EXPECT_EQ(parsed.rows.size(), 825u);
    EXPECT_EQ(parsed.rows.front().width, 637);
    EXPECT_EQ(parsed.rows.front().horizontal, 2);

    // In grey a picture is decoded into the job's own grey header, which is no page of too few
    // bits.
    const int grey = served.server.submit(served.path("photo.jpg"), {"print-color-mode=monochrome"});
    EXPECT_EQ(served.server.wait_for_job_end(grey)["job-state"], "completed");
    const Picture page = picture_of_stream(served.printer.wait_for_jobs(2).at(1));
    // Guards the fixed index below: row 825 and column 637 are the middle of a 1275x1650 page.
    ASSERT_EQ(page.height(), 1650);
    const Pixel& middle = page.rows[825][637];
    EXPECT_TRUE(middle.red == middle.green && middle.green == middle.blue) << "grey";
}

}  // namespace

namespace {

// The colour at the middle of a page, where each test PDF page has its square.
Pixel middle_of(const Picture& page)
{
    // The divisions round down, so a 1275x1650 page gives row 825, column 637. The page must have
    // at least one pixel, or the index falls outside the rows.
    return page.rows[static_cast<size_t>(page.height() / 2)][static_cast<size_t>(page.width / 2)];
}

// Compares channel by channel with a tolerance, for colours that have been through a PDF renderer
// and need not come back exact.
testing::AssertionResult near_colour(const Pixel& expected, const Pixel& actual)
{
    // The smaller value is taken from the larger, so the difference is never negative. A
    // difference of 8 still passes: 160 matches 168 but not 169.
    auto near = [](uint8_t a, uint8_t b) { return (a > b ? a - b : b - a) <= 8; };
    if (near(expected.red, actual.red) && near(expected.green, actual.green) && near(expected.blue, actual.blue))
        return testing::AssertionSuccess();
    // The channels are widened to int because a stream prints a uint8_t as a character and not as
    // a number.
    return testing::AssertionFailure() << "expected " << int{expected.red} << "," << int{expected.green} << ","
                                       << int{expected.blue} << ", found " << int{actual.red} << ","
                                       << int{actual.green} << "," << int{actual.blue};
}

// Any two of these differ by at least 160 in some channel, far beyond the tolerance of
// near_colour, so a page out of order cannot pass for another. None is the pure red or blue
// searched for as the edge bands.
constexpr Pixel GREEN{0, 160, 0}, PURPLE{160, 0, 160}, ORANGE{255, 160, 0};

TEST(PdfDocuments, PagesFromIpptoolPrintOneByOneFittedAndTurnedToThePage)
{
    Served served;
    // Portrait Letter, landscape Letter, and A4 portrait shown landscape by its /Rotate.
    write_pdf(served.path("three.pdf"), {{612, 792, 0, GREEN}, {792, 612, 0, PURPLE}, {595, 842, 90, ORANGE}});
    const test_support::ChildOutcome ipptool = test_support::run_child(
        {.arguments = {"ipptool", "-t", "-f", served.path("three.pdf"), "-d", "filetype=application/pdf",
                       served.server.printer_uri(), PRINT_JOB_TEST}});
    ASSERT_EQ(ipptool.status, ExitStatus::exited(0)) << ipptool.standard_output;
    const IppAnswer ended = served.server.wait_for_job_end(1);
    EXPECT_EQ(ended["job-state"], "completed") << ended["job-state-message"];
    // Counts the pages of the document, one impression each, as a single copy was asked for.
    EXPECT_EQ(ended["job-impressions-completed"], "3");

    const PageStreams streams = split_pages(served.printer.wait_for_jobs(1).at(0));
    ASSERT_EQ(streams.pages.size(), 3u);
    EXPECT_TRUE(streams.rest.empty());
    const Pixel colours[] = {GREEN, PURPLE, ORANGE};
    for (size_t number = 0; number < 3; ++number) {
        const Picture page = picture_of_stream(streams.pages[number]);
        ASSERT_EQ(page.width, 1275) << "page " << number + 1;
        ASSERT_EQ(page.height(), 1650) << "page " << number + 1;
        EXPECT_TRUE(near_colour(colours[number], middle_of(page))) << "page " << number + 1;
        const MarkExtent top = extent_of(page, {255, 0, 0});
        const MarkExtent bottom = extent_of(page, {0, 0, 255});
        ASSERT_TRUE(top.found() && bottom.found()) << "page " << number + 1;
        // Whole inside the quarter-inch margins, and using the page.
        for (const MarkExtent& mark : {top, bottom}) {
            EXPECT_GE(mark.left, 36) << "page " << number + 1;
            EXPECT_GE(mark.top, 36) << "page " << number + 1;
            EXPECT_LE(mark.right, 1275 - 37) << "page " << number + 1;
            EXPECT_LE(mark.bottom, 1650 - 37) << "page " << number + 1;
        }
        // Letter is limited by the width inside the margins, 1275 - 74 = 1201 dots, hence the
        // bound of 1190. A4 is 1240x1754 dots and limited by the height, 1576, which brings its
        // width down to about 1114, hence 1100.
        if (number != 1) {
            // Upright (the last one turned back from its /Rotate): the top band across the top,
            // scaled to the margins' width (A4, the longer, to their height).
            EXPECT_GT(top.width(), number == 0 ? 1190 : 1100) << "page " << number + 1;
            EXPECT_LT(top.bottom, 250) << "page " << number + 1;
            EXPECT_GT(bottom.top, 1400) << "page " << number + 1;
        } else {
            // A landscape page is turned a quarter counter-clockwise: its top runs down the left.
            EXPECT_GT(top.height(), 1500);
            // The turned page takes up about 1201x1554 dots. Its top band must lie near the left
            // side and its bottom band near the right, which tells a counter-clockwise turn from a
            // clockwise one.
            EXPECT_LT(top.right, 250);
            EXPECT_GT(bottom.left, 1000);
        }
    }
}

TEST(PdfDocuments, PageRangesCopiesAndDraftQualityAreHonoured)
{
    Served served;
    write_pdf(served.path("three.pdf"), {{612, 792, 0, GREEN}, {612, 792, 0, PURPLE}, {612, 792, 0, ORANGE}});
    const IppAnswer sent = served.server.print_job(served.path("three.pdf"), "application/pdf",
                                                   {{"page-ranges", "2-3"}, {"copies", "2"}});
    ASSERT_EQ(sent.status, IPP_STATUS_OK) << sent.status_text;
    const IppAnswer ended = served.server.wait_for_job_end(std::stoi(sent["job-id"]));
    EXPECT_EQ(ended["job-state"], "completed") << ended["job-state-message"];
    const PageStreams streams = split_pages(served.printer.wait_for_jobs(1).at(0));
    // Two pages chosen out of three, printed twice, make four. Without a request for another order
    // the copies come collated: pages 2, 3, 2, 3.
    ASSERT_EQ(streams.pages.size(), 4u);
    const Pixel expected[] = {PURPLE, ORANGE, PURPLE, ORANGE};
    for (size_t number = 0; number < 4; ++number)
        EXPECT_TRUE(near_colour(expected[number], middle_of(picture_of_stream(streams.pages[number]))))
            << "page " << number + 1;

    // Uncollated, as CUPS asks without collate: each page its copies over.
    const IppAnswer uncollated = served.server.print_job(
        served.path("three.pdf"), "application/pdf",
        {{"page-ranges", "2-3"}, {"copies", "2"}, {"multiple-document-handling", "separate-documents-uncollated-copies"}});
    ASSERT_EQ(uncollated.status, IPP_STATUS_OK) << uncollated.status_text;
    EXPECT_EQ(served.server.wait_for_job_end(std::stoi(uncollated["job-id"]))["job-state"], "completed");
    // The earlier job is still in the listener's record, so this one is the second, at index 1.
    // The draft job below is the third, at index 2.
    const PageStreams over = split_pages(served.printer.wait_for_jobs(2).at(1));
    ASSERT_EQ(over.pages.size(), 4u);
    const Pixel each_over[] = {PURPLE, PURPLE, ORANGE, ORANGE};
    for (size_t number = 0; number < 4; ++number)
        EXPECT_TRUE(near_colour(each_over[number], middle_of(picture_of_stream(over.pages[number]))))
            << "uncollated page " << number + 1;

    // Draft: rendered at 75 dpi, for the printer to magnify.
    const IppAnswer draft =
        served.server.print_job(served.path("three.pdf"), "application/pdf", {{"page-ranges", "1-1"}, {"print-quality", "3"}});
    // The value 3 for print-quality is draft in IPP's numbering. The range 1-1 keeps the job to
    // one page, so the 825 rows counted below are those of a single page.
    ASSERT_EQ(draft.status, IPP_STATUS_OK) << draft.status_text;
    EXPECT_EQ(served.server.wait_for_job_end(std::stoi(draft["job-id"]))["job-state"], "completed");
    const printer_stream::ParsedStream parsed = printer_stream::parse_stream(served.printer.wait_for_jobs(3).at(2));
    ASSERT_EQ(parsed.end, printer_stream::StreamEnd::COMPLETE);
    EXPECT_EQ(parsed.rows.size(), 825u);
    EXPECT_EQ(parsed.rows.front().width, 637);
    EXPECT_EQ(parsed.rows.front().horizontal, 2);
}

TEST(PdfDocuments, ADamagedDocumentOrAPageOverTheMemoryBoundSaysWhyAndSendsNothingOfIt)
{
    Served served;
    // No objects, no cross-reference table: nothing the library can read.
    const std::string damaged = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog\nstartxref\n99999\n%%EOF\n";
    write_file(served.path("damaged.pdf"), {damaged.begin(), damaged.end()});
    const IppAnswer sent = served.server.print_job(served.path("damaged.pdf"), "application/pdf");
    // Print-Job itself succeeds for a damaged document. The damage comes to light when the job is
    // processed, so it has to be looked for in the job's final state and message.
    ASSERT_EQ(sent.status, IPP_STATUS_OK) << sent.status_text;
    const IppAnswer ended = served.server.wait_for_job_end(std::stoi(sent["job-id"]));
    EXPECT_EQ(ended["job-state"], "aborted");
    EXPECT_TRUE(ended["job-state-message"].starts_with("Damaged PDF document: ")) << ended["job-state-message"];
    // The library's last word, the one that gave up.
    EXPECT_NE(ended["job-state-message"].find("xref"), std::string::npos) << ended["job-state-message"];
    EXPECT_EQ(served.printer.bytes_received(), 0u);

    // A 200-inch page at its own size is refused before it is rendered; the page before it prints.
    write_pdf(served.path("huge.pdf"), {{612, 792, 0, GREEN}, {14400, 14400, 0, PURPLE}});
    const IppAnswer huge =
        served.server.print_job(served.path("huge.pdf"), "application/pdf", {{"print-scaling", "none"}});
    ASSERT_EQ(huge.status, IPP_STATUS_OK) << huge.status_text;
    const IppAnswer over = served.server.wait_for_job_end(std::stoi(huge["job-id"]));
    EXPECT_EQ(over["job-state"], "aborted");
    // 14400 points at 72 to the inch are 200 inches, or 30000 dots at 150 dpi. That makes 900
    // million dots, over 200 MiB even at one byte each. Without print-scaling set to none, the
    // page could be fitted to the paper and never reach the limit.
    EXPECT_NE(over["job-state-message"].find("Page 2 of the PDF document at 30000x30000 dots needs"), std::string::npos)
        << over["job-state-message"];
    EXPECT_NE(over["job-state-message"].find("over the limit of 200 MiB"), std::string::npos);
    // The damaged document's job holds index 0 although it sent no bytes, so the huge document is
    // at index 1.
    const PageStreams streams = split_pages(served.printer.wait_for_jobs(2).at(1));
    EXPECT_EQ(streams.pages.size(), 1u);
    EXPECT_TRUE(streams.rest.empty()) << "a part of the refused page was sent";
}

// The server's processes that are children of its own: a renderer left running is one.
size_t child_processes(pid_t server)
{
    size_t children = 0;
    // Linux lists children under the thread that started them, so the lists of all the server's
    // threads are added up.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/task")) {
        const std::vector<uint8_t> listed = read_file(task.path() / "children");
        // The kernel writes a space after each process id, the last one included, so the spaces
        // give the number of children: "12 34 " counts as 2 and an empty list as 0.
        children += static_cast<size_t>(std::count(listed.begin(), listed.end(), ' '));
    }
    return children;
}

TEST(PdfDocuments, APageThatTakesLongerThanItsTimeIsStoppedWithNothingOfItSent)
{
    // The server is built directly so that it can be given an option, here a limit of 2 seconds
    // for rendering a page.
    ApplicationServer server("127.0.0.1", {"page-render-timeout=2"});
    SocketPrinter printer;
    server.add_printer(printer.uri());
    // The first page is an ordinary one that renders in time. The second has a pattern that never
    // finishes, so the limit must be what ends it.
    write_pdf(server.scratch() / "slow.pdf", {{612, 792, 0, GREEN}, {.endless_pattern = true}});
    const auto started = std::chrono::steady_clock::now();
    const IppAnswer sent = server.print_job(server.scratch() / "slow.pdf", "application/pdf");
    ASSERT_EQ(sent.status, IPP_STATUS_OK) << sent.status_text;
    const IppAnswer ended = server.wait_for_job_end(std::stoi(sent["job-id"]));
    // Leaves ample time for starting up, the first page and the 2-second limit, while still
    // failing if the job goes on long after the limit has passed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(ended["job-state"], "aborted");
    EXPECT_EQ(ended["job-state-message"],
              "Page 2 of the PDF document took longer than 2 seconds to render; it was not printed.");
    const PageStreams streams = split_pages(printer.wait_for_jobs(1).at(0));
    // The first page had already gone to the printer when the second was stopped, so it stays in
    // the stream. The job as a whole still ends as aborted.
    EXPECT_EQ(streams.pages.size(), 1u);
    EXPECT_TRUE(streams.rest.empty()) << "a part of the stopped page was sent";
    // Checked after the job has ended, when no page is being rendered and the server should have
    // no child process left.
    EXPECT_EQ(child_processes(server.process_id()), 0u) << "the renderer was left running";
}

TEST(PdfDocuments, ThePrinterSaysItTakesPdfWithPageRanges)
{
    Served served;
    const IppAnswer printer = served.server.printer_attributes();
    // The attribute lists several formats, so the check looks for PDF within it and does not
    // depend on the others or their order.
    EXPECT_NE(printer["document-format-supported"].find("application/pdf"), std::string::npos)
        << printer["document-format-supported"];
    EXPECT_EQ(printer["page-ranges-supported"], "true");
}

}  // namespace
