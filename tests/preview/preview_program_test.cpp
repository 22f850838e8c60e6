/*
 * Runs the preview program as a child process and checks its exit status, its messages and the PNG
 * it writes. Streams come from the real print job or a stream builder; some tests then cut, damage
 * or join the bytes before previewing them. The status is 0 on success, 2 when pages or rows were
 * drawn but the stream is cut off or damaged, and 1 when nothing could be done. Offsets used here
 * rest on the stream's layout: 26 bytes of set-up, a command and samples for each row, 4 closing
 * bytes.
 */
#include "preview/preview_program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "preview/command_line.h"
#include "tests/preview/png_file.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/printer_stream.h"
#include "tests/support/scratch_directory.h"

namespace {

using test_support::ChildOutcome;
using test_support::ExitStatus;
using test_support::Picture;
using test_support::read_file;
using test_support::ScratchDirectory;
using test_support::RowOrder;

// Prints picture with the real job on the host's simulated printer; returns the stream's path.
std::string print_with_voltena(const ScratchDirectory& directory, const Picture& picture,
                               RowOrder order = RowOrder::BOTTOM_UP)
{
    // Both names are fixed, so a second call in the same directory uses the same two files. A test
    // that needs the streams of two pictures must read the first one before printing the second,
    // as PagesOfACapture::SetUp does.
    const std::string bitmap = directory / "picture.bmp";
    const std::string stream = directory / "picture.prn";
    test_support::write_file(bitmap, test_support::encode_bitmap(picture, order));
    const ChildOutcome job =
        test_support::run_child({.arguments = {VOLTENA_PROGRAM, bitmap}, .environment = {{"VOLTENA_PRINTER", stream}}});
    // An EXPECT, since the function returns a value and an ASSERT may only return void. After a
    // failed job the caller still gets the path, so its own checks run on whatever the job left
    // there.
    EXPECT_EQ(job.status, ExitStatus::exited(0)) << job.standard_error;
    return stream;
}

ChildOutcome run_preview(const std::vector<std::string>& arguments)
{
    // The program's path goes first, as argv[0]; the caller lists only what follows it. Each
    // argument is an element of its own, so names with blanks, such as "cut picture.png", need no
    // quoting.
    std::vector<std::string> argv{VOLTENA_PREVIEW_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return test_support::run_child({.arguments = argv});
}

// Upper case and without a prefix, to match the offsets in the program's messages: 142 becomes 8E,
// to which the caller adds the 0x. 32 characters leave ample room, as a 64-bit size_t has at most
// 16 digits.
std::string hexadecimal(size_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%zX", value);
    return text;
}

// The count must not exceed the size of bytes: the iterator would otherwise point past the end,
// which is undefined, not a shorter result.
std::vector<uint8_t> first(const std::vector<uint8_t>& bytes, size_t count)
{
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count)};
}

// One bitmap to print and what its preview must show. The scale is an expectation and is never
// passed to the job, which works out its own. The order of the rows in the bitmap file must not
// change the printed picture, so a top-down case expects the same upright result as the others.
struct RoundTripCase {
    const char* name;
    int32_t width;
    int32_t height;
    int32_t scale;  // the job's magnification for this width
    RowOrder order = RowOrder::BOTTOM_UP;
};

// Shown by its name alone in test names and failures.
void PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << c.name;
}

class PreviewRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// The whole path from bitmap to paper and back: the job prints the picture to a file, the preview
// draws that file under its default name, and the PNG must equal the source picture magnified. An
// error in either program breaks the match, so a failure here does not by itself tell which of the
// two is wrong.
TEST_P(PreviewRoundTrip, ShowsThePrintedBitmapAtThePrintersMagnification)
{
    const RoundTripCase& c = GetParam();
    ScratchDirectory directory;
    // The seed depends on the size, so each case has its own picture and gets the same one on
    // every run: 161 x 7 gives 161 * 31 + 7 = 4998, and 161 x 3 gives 4994.
    const Picture picture = test_support::random_picture(c.width, c.height, static_cast<uint32_t>(c.width * 31 + c.height));
    const std::string stream = print_with_voltena(directory, picture, c.order);

    const ChildOutcome preview = run_preview({stream});

    ASSERT_EQ(preview.status, ExitStatus::exited(0)) << preview.standard_error;
    EXPECT_EQ(preview.standard_error, "");
    const std::string ratio = std::to_string(c.scale) + " x " + std::to_string(c.scale);
    // The padding is part of the check: the labels are filled up to a common column, and the value
    // must follow at exactly that place. The newline at the end keeps a row count of 5 from
    // matching a longer text such as "5 complete".
    EXPECT_NE(preview.standard_output.find("rows:          " + std::to_string(c.height) + "\n"), std::string::npos)
        << preview.standard_output;
    EXPECT_NE(preview.standard_output.find("width:         " + std::to_string(c.width) + " pixels\n"),
              std::string::npos);
    EXPECT_NE(preview.standard_output.find("magnification: " + ratio + "\n"), std::string::npos);
    const auto size = std::filesystem::file_size(stream);
    EXPECT_NE(preview.standard_output.find(", " + std::to_string(size) + " bytes\n"), std::string::npos);
    EXPECT_EQ(preview_tests::first_difference(preview_tests::magnified(picture, c.scale),
                                              preview_tests::read_png(directory / "picture.prn.png")),
              "");
}

// The widths sit at the edges of the magnification. At 8, 160 pixels fill 1280 dots exactly, while
// 161 would need 1288 and so drop to 7, making 1127. 640 pixels fill the 1280 dots at 2, and 1280
// pixels at 1. Widths 1 and 4 would have room for more but stay at 8.
INSTANTIATE_TEST_SUITE_P(
    Bitmaps, PreviewRoundTrip,
    testing::Values(RoundTripCase{"width_1", 1, 1, 8}, RoundTripCase{"width_4", 4, 3, 8},
                    RoundTripCase{"width_160", 160, 5, 8}, RoundTripCase{"width_161", 161, 7, 7},
                    RoundTripCase{"width_640", 640, 3, 2}, RoundTripCase{"width_1280", 1280, 5, 1},
                    RoundTripCase{"width_161_top_down", 161, 3, 7, RowOrder::TOP_DOWN}),
    [](const testing::TestParamInfo<RoundTripCase>& case_info) { return std::string(case_info.param.name); });

TEST(PreviewCommandLine, DrawsACutOffStreamsCompleteRowsAndEndsWithStatus2)
{
    ScratchDirectory directory;
    const Picture picture = test_support::random_picture(161, 5, 3);
    // A row 161 pixels wide is an 18-byte command and 3 planes of 161 samples, 501 bytes in all.
    // The cut therefore falls at 26 + 1002 + 18 + 100 = 1146 bytes. The first plane is red, and
    // 100 is less than 161, so the stream ends among the red samples of the third row, which the
    // message counts from 0 as row 2.
    const std::vector<uint8_t> stream = read_file(print_with_voltena(directory, picture));
    // The set-up, two whole rows, a third row's command and 100 of its 483 samples.
    const size_t row_length = 18 + 3 * 161;
    const std::string cut = directory / "cut.prn";
    test_support::write_file(cut, first(stream, 26 + 2 * row_length + 18 + 100));

    const ChildOutcome preview = run_preview({cut, directory / "cut picture.png"});

    EXPECT_EQ(preview.status, ExitStatus::exited(2));
    // The least that is missing is the rest of the row, 483 - 100 = 383 samples, and the 4 closing
    // bytes: 387. It is a lower bound, because a cut stream does not tell how many rows were still
    // to come.
    EXPECT_NE(preview.standard_error.find("in row 2's red samples"), std::string::npos) << preview.standard_error;
    EXPECT_NE(preview.standard_error.find("at least " + std::to_string(483 - 100 + 4) + " more bytes"),
              std::string::npos)
        << preview.standard_error;
    EXPECT_NE(preview.standard_output.find("rows:          2 complete"), std::string::npos) << preview.standard_output;
    // The first two rows received are the picture's two bottom rows.
    const Picture bottom{161, {picture.rows[3], picture.rows[4]}};
    EXPECT_EQ(preview_tests::first_difference(preview_tests::magnified(bottom, 7),
                                              preview_tests::read_png(directory / "cut picture.png")),
              "");
}

TEST(PreviewCommandLine, RefusesAMalformedStreamWithItsOffsetAndWritesNoPicture)
{
    ScratchDirectory directory;
    std::vector<uint8_t> stream =
        read_file(print_with_voltena(directory, test_support::random_picture(4, 3, 5)));
    // Offset 28 is the 26 bytes of set-up and the two bytes that open a row command, 0x1C and 'i'.
    // Changing the digit in place keeps the length, so every other byte stays where it was.
    stream.at(28) = '0';  // the first row's width, 4, becomes a leading zero
    const std::string broken = directory / "broken.prn";
    test_support::write_file(broken, stream);

    const ChildOutcome preview = run_preview({broken});

    EXPECT_EQ(preview.status, ExitStatus::exited(1));
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the message begins with the text. Words after "expected the width" are left open.
    EXPECT_EQ(preview.standard_error.rfind("voltena-preview: " + broken + ": at offset 28 (0x1C), in row 0's command: "
                                   "expected the width",
                                   0),
              0u)
        << preview.standard_error;
    EXPECT_NE(preview.standard_error.find("found 0x30 ('0')"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(directory / "broken.prn.png"));
}

TEST(PreviewCommandLine, RefusesBytesAfterTheClosingSequence)
{
    ScratchDirectory directory;
    std::vector<uint8_t> stream =
        read_file(print_with_voltena(directory, test_support::random_picture(4, 1, 5)));
    // The old size is the offset of the byte added next, the first one after the closing sequence.
    // That is the byte the message has to point at, although the page before it is complete.
    const size_t end = stream.size();
    stream.push_back('x');
    const std::string broken = directory / "broken.prn";
    test_support::write_file(broken, stream);

    const ChildOutcome preview = run_preview({broken});

    EXPECT_EQ(preview.status, ExitStatus::exited(1));
    EXPECT_NE(preview.standard_error.find("at offset " + std::to_string(end)), std::string::npos)
        << preview.standard_error;
    EXPECT_FALSE(std::filesystem::exists(directory / "broken.prn.png"));
}

// Two pages printed one after the other, as a job of two pages or two jobs on one connection
// leave them in a capture, and the second page damaged or cut off.
class PagesOfACapture : public testing::Test {
protected:
    // The stream of the first page is read before the second is printed, since both jobs write to
    // the same path. From then on the tests work on the two byte vectors and not on picture.prn.
    void SetUp() override
    {
        first_page_ = read_file(print_with_voltena(directory_, first_picture_));
        second_page_ = read_file(print_with_voltena(directory_, second_picture_));
    }

    // The first page goes in undamaged, whatever the second holds. An offset within the second
    // page thus becomes first_page_.size() plus that offset in the capture.
    std::string write_capture(const std::vector<uint8_t>& second_page) const
    {
        std::vector<uint8_t> capture = first_page_;
        capture.insert(capture.end(), second_page.begin(), second_page.end());
        const std::string path = directory_ / "capture.prn";
        test_support::write_file(path, capture);
        return path;
    }

    // The page's stream alone, drawn as a one-page stream is.
    preview_tests::Dots drawn_alone(const std::vector<uint8_t>& page, const std::string& name) const
    {
        // The name must be new within the test: the picture's name is derived from it, and the
        // program refuses to replace a picture that was not named on its command line. The
        // directory belongs to one test, so different tests may use the same names.
        const std::string path = directory_ / name;
        test_support::write_file(path, page);
        const ChildOutcome alone = run_preview({path});
        EXPECT_EQ(alone.status, ExitStatus::exited(0)) << alone.standard_error;
        return preview_tests::read_png(path + ".png");
    }

    ScratchDirectory directory_;
    // The two pages differ in width, height and magnification: 4 x 3 pixels at 8 make 32 x 24
    // dots, 161 x 5 at 7 make 1127 x 35. A page drawn with the other's measures would have the
    // wrong size.
    const Picture first_picture_ = test_support::random_picture(4, 3, 41);
    const Picture second_picture_ = test_support::random_picture(161, 5, 42);
    std::vector<uint8_t> first_page_;
    std::vector<uint8_t> second_page_;
};

TEST_F(PagesOfACapture, ALonePageIsSummedUpAsItAlwaysWas)
{
    const std::string path = directory_ / "alone.prn";
    test_support::write_file(path, first_page_);

    const ChildOutcome alone = run_preview({path});

    EXPECT_EQ(alone.status, ExitStatus::exited(0));
    EXPECT_EQ(alone.standard_error, "");
    // The complete output is compared, so that handling several pages adds nothing to the summary
    // of one: no page count, no page lines, and no number in the picture's name.
    EXPECT_EQ(alone.standard_output, "stream:        " + path + ", " + std::to_string(first_page_.size()) +
                                         " bytes\n"
                                         "rows:          3\n"
                                         "width:         4 pixels\n"
                                         "magnification: 8 x 8\n"
                                         "picture:       " + path + ".png, 32 x 24 dots\n");
}

TEST_F(PagesOfACapture, DrawsEachPageAsItIsDrawnAlone)
{
    const std::string capture = write_capture(second_page_);

    const ChildOutcome preview = run_preview({capture});

    ASSERT_EQ(preview.status, ExitStatus::exited(0)) << preview.standard_error;
    EXPECT_EQ(preview.standard_error, "");
    const std::string first_size = std::to_string(first_page_.size());
    // The second page's offset is the size of the first, as the pages follow each other without a
    // gap. The numbers in the names, -1 and -2, count from 1 like the page numbers, while rows in
    // the error messages count from 0.
    EXPECT_EQ(preview.standard_output,
              "stream:        " + capture + ", " + std::to_string(first_page_.size() + second_page_.size()) +
                  " bytes, 2 pages\n"
                  "page 1:        " + first_size + " bytes at offset 0, 3 rows, width 4 pixels, magnification 8 x 8; "
                  "picture " + capture + "-1.png, 32 x 24 dots\n"
                  "page 2:        " + std::to_string(second_page_.size()) + " bytes at offset " + first_size +
                  ", 5 rows, width 161 pixels, magnification 7 x 7; picture " + capture + "-2.png, 1127 x 35 dots\n");
    EXPECT_FALSE(std::filesystem::exists(capture + ".png"));
    const preview_tests::Dots first = preview_tests::read_png(directory_ / "capture.prn-1.png");
    const preview_tests::Dots second = preview_tests::read_png(directory_ / "capture.prn-2.png");
    EXPECT_EQ(preview_tests::first_difference(drawn_alone(first_page_, "first.prn"), first), "");
    EXPECT_EQ(preview_tests::first_difference(drawn_alone(second_page_, "second.prn"), second), "");
    // Comparing with the page drawn alone would not notice an error common to both drawings, so
    // the second page is also held against its source picture.
    EXPECT_EQ(preview_tests::first_difference(preview_tests::magnified(second_picture_, 7), second), "");
}

TEST_F(PagesOfACapture, ReportsADamagedSecondPageAtItsOffsetWithTheFirstDrawn)
{
    std::vector<uint8_t> damaged = second_page_;
    damaged.at(28) = '0';  // the first row's width, 161, gets a leading zero
    const std::string capture = write_capture(damaged);
    // Counted from the start of the capture, not of the page. The first page has 26 + 3 * (16 +
    // 12) + 4 = 114 bytes, so the damaged digit is at 114 + 28 = 142, or 0x8E. The row number in
    // the message does start again with the page: it is row 0 of page 2.
    const size_t offset = first_page_.size() + 28;

    const ChildOutcome preview = run_preview({capture, directory_ / "pages.png"});

    // Status 2 and not 1, as for a damaged stream of one page: here the first page was drawn. The
    // name given for the picture takes the page number before its extension, so pages.png becomes
    // pages-1.png, and no pages-2.png may appear for the page that was not drawn.
    EXPECT_EQ(preview.status, ExitStatus::exited(2));
    EXPECT_EQ(preview.standard_error.rfind("voltena-preview: " + capture + ": page 2: at offset " +
                                               std::to_string(offset) + " (0x" + hexadecimal(offset) +
                                               "), in row 0's command: expected the width",
                                           0),
              0u)
        << preview.standard_error;
    EXPECT_NE(preview.standard_output.find("page 2:        " + std::to_string(damaged.size()) + " bytes at offset " +
                                           std::to_string(first_page_.size()) + ", damaged: not drawn\n"),
              std::string::npos)
        << preview.standard_output;
    EXPECT_EQ(preview_tests::first_difference(drawn_alone(first_page_, "first.prn"),
                                              preview_tests::read_png(directory_ / "pages-1.png")),
              "");
    EXPECT_FALSE(std::filesystem::exists(directory_ / "pages-2.png"));
}

TEST_F(PagesOfACapture, DrawsTheCompleteRowsOfACutOffSecondPage)
{
    // The set-up, two whole rows of the second page and a few bytes of its third.
    const std::string capture = write_capture(first(second_page_, 26 + 2 * (18 + 3 * 161) + 5));

    // The 5 bytes kept of the third row lie within its 18-byte command, so this page ends in a
    // command, where the one-page test above ends among samples. Neither cut may cost the two rows
    // before it.
    const ChildOutcome preview = run_preview({capture});

    EXPECT_EQ(preview.status, ExitStatus::exited(2));
    EXPECT_NE(preview.standard_error.find(": page 2: cut off at offset "), std::string::npos) << preview.standard_error;
    EXPECT_NE(preview.standard_output.find(", 2 pages, the last cut off\n"), std::string::npos);
    // Rows are received from the bottom up: the two complete ones are row 4 and then row 3 of the
    // picture, which lists its rows from the top.
    const Picture bottom{161, {second_picture_.rows[3], second_picture_.rows[4]}};
    EXPECT_EQ(preview_tests::first_difference(preview_tests::magnified(bottom, 7),
                                              preview_tests::read_png(directory_ / "capture.prn-2.png")),
              "");
}

TEST(PreviewCommandLine, AsReceivedDrawsTheRawOrder)
{
    ScratchDirectory directory;
    // Four different pixels, so that a half turn cannot be mistaken for a mirror image or for
    // swapped rows, as it could in a picture with repeated colours.
    const test_support::Pixel a{1, 2, 3}, b{4, 5, 6}, c{7, 8, 9}, d{10, 11, 12};
    const std::string stream = print_with_voltena(directory, Picture{2, {{a, b}, {c, d}}});
    const ChildOutcome preview = run_preview({"--as-received", stream, directory / "raw.png"});
    ASSERT_EQ(preview.status, ExitStatus::exited(0)) << preview.standard_error;
    // Turned half a round: the bottom row first, from its right.
    EXPECT_EQ(preview_tests::first_difference(preview_tests::magnified(Picture{2, {{d, c}, {b, a}}}, 8),
                                              preview_tests::read_png(directory / "raw.png")),
              "");
}

TEST(PreviewCommandLine, WritesNoPictureForAJobWithoutRows)
{
    ScratchDirectory directory;
    const std::string stream = directory / "empty job.prn";
    // Set-up and closing sequence with nothing between them form a complete stream, so the status
    // is 0 and the summary counts 0 rows. A picture without dots has no size to write, hence no
    // file.
    test_support::write_file(stream, test_support::ExpectedStream().setup().closing().bytes());
    const ChildOutcome preview = run_preview({stream});
    EXPECT_EQ(preview.status, ExitStatus::exited(0)) << preview.standard_error;
    EXPECT_NE(preview.standard_output.find("rows:          0\n"), std::string::npos) << preview.standard_output;
    EXPECT_FALSE(std::filesystem::exists(directory / "empty job.prn.png"));
}

TEST(PreviewCommandLine, RefusesWhatItCannotDoWithStatus1)
{
    ScratchDirectory directory;
    const std::string stream = print_with_voltena(directory, test_support::random_picture(4, 1, 5));
    struct Refusal {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Each entry is a command line and a part of the complaint it must cause. A device such as
    // /dev/null needs a picture's name because none can be derived beside it. The last entry names
    // the stream as its own picture, which must be refused before the file is opened for writing.
    const Refusal refusals[] = {
        {{}, "no stream named"},
        {{"--bigger", stream}, "unknown option --bigger"},
        {{stream, "a.png", "b.png"}, "too many names: b.png"},
        {{directory / "missing.prn"}, "missing.prn: No such file or directory"},
        {{directory.path(), directory / "picture.png"}, "Is a directory"},
        {{"/dev/null"}, "/dev/null is not a file: name the picture"},
        {{"/dev/stdin"}, "/dev/stdin is not a file: name the picture"},
        {{stream, directory / "no such directory/picture.png"}, "picture.png: No such file or directory"},
        {{stream, stream}, "the picture would overwrite the stream"},
    };
    for (const Refusal& refusal : refusals) {
        const ChildOutcome preview = run_preview(refusal.arguments);
        EXPECT_EQ(preview.status, ExitStatus::exited(1)) << refusal.message;
        EXPECT_NE(preview.standard_error.find(refusal.message), std::string::npos) << preview.standard_error;
    }
    // The size from the layout, for one row of 4 pixels: 26 of set-up, a 16-byte command, 4 * 3 =
    // 12 samples and 4 closing bytes, 58 in all. The command is 2 bytes shorter than that of a
    // 161-pixel row, whose width has two digits more.
    EXPECT_EQ(read_file(stream).size(), 26u + 16 + 12 + 4) << "the stream was overwritten";
}

TEST(PreviewCommandLine, ShowsProgressOnATerminalWhileALargePictureIsWritten)
{
    ScratchDirectory directory;
    // 1280 x 8 dots a row: 200 rows make a picture of 2 million dots.
    const Picture picture = test_support::random_picture(160, 200, 9);
    test_support::ExpectedStream stream;
    stream.setup().picture_rows(picture, 8).closing();
    const std::string stream_path = directory / "large.prn";
    test_support::write_file(stream_path, stream.bytes());

    const ChildOutcome terminal = test_support::run_on_terminal({.arguments = {VOLTENA_PREVIEW_PROGRAM, stream_path}});
    // What the program wrote to the terminal, with progress and summary in one text. The carriage
    // return in front of each report takes it back to the start of the line, over the one before,
    // and the percentage is padded to three places, hence the blanks before 0%.
    const std::string& shown = terminal.standard_output;

    EXPECT_EQ(terminal.status, ExitStatus::exited(0)) << shown;
    const std::string picture_path = directory / "large.prn.png";
    const std::string progress = "\rvoltena-preview: writing " + picture_path + ": ";
    EXPECT_NE(shown.find(progress + "  0%"), std::string::npos) << shown;
    EXPECT_NE(shown.find(progress + "100%"), std::string::npos) << shown;
    EXPECT_NE(shown.find("picture:       " + picture_path + ", 1280 x 1600 dots"), std::string::npos);

    // Not on a terminal: no progress at all.
    const ChildOutcome quiet = run_preview({stream_path, picture_path});
    // This run had to name the picture: the run on the terminal left one under the default name,
    // and an unnamed one would have been refused with status 1.
    EXPECT_EQ(quiet.status, ExitStatus::exited(0));
    EXPECT_EQ(quiet.standard_error, "");
}

TEST(PreviewCommandLine, NamesThePictureAfterTheStreamExtensionAndAll)
{
    // The extension is added and nothing is taken away, so the result differs from the stream's
    // own name even when that ends in .png. A dot in a directory's name, as in jobs.d, plays no
    // part.
    EXPECT_EQ(preview::default_png_path("voltena.prn"), "voltena.prn.png");
    EXPECT_EQ(preview::default_png_path("/tmp/jobs.d/sample.prn"), "/tmp/jobs.d/sample.prn.png");
    EXPECT_EQ(preview::default_png_path("/tmp/jobs.d/capture"), "/tmp/jobs.d/capture.png");
    EXPECT_EQ(preview::default_png_path("picture.png"), "picture.png.png");
}

// A user converts picture.png to picture.bmp, prints it to picture.prn and previews that: the
// preview goes beside them and replaces nothing it was not told to.
TEST(PreviewCommandLine, ReplacesOnlyAPictureNamedOnTheCommandLine)
{
    ScratchDirectory directory;
    const std::string original = directory / "picture.png";
    const std::vector<uint8_t> original_bytes = test_support::bytes_of("the user's own picture");
    test_support::write_file(original, original_bytes);
    const Picture picture = test_support::random_picture(4, 2, 7);
    const std::string stream = print_with_voltena(directory, picture);
    const std::string preview_path = directory / "picture.prn.png";

    const ChildOutcome first_run = run_preview({stream});
    ASSERT_EQ(first_run.status, ExitStatus::exited(0)) << first_run.standard_error;
    EXPECT_EQ(read_file(original), original_bytes);
    EXPECT_EQ(preview_tests::first_difference(preview_tests::magnified(picture, 8), preview_tests::read_png(preview_path)),
              "");

    // The preview of the first run is a file like any other now.
    const std::vector<uint8_t> first_preview = read_file(preview_path);
    // Drawn as received, the picture would differ from that of the first run. Unchanged bytes
    // below therefore show that the file was left alone, and not that it was written again with
    // the same content.
    const ChildOutcome second_run = run_preview({"--as-received", stream});
    EXPECT_EQ(second_run.status, ExitStatus::exited(1));
    EXPECT_EQ(second_run.standard_error.rfind("voltena-preview: " + preview_path +
                                                  " exists already: name it to replace it, or name another picture\n",
                                              0),
              0u)
        << second_run.standard_error;
    EXPECT_EQ(second_run.standard_output, "");
    EXPECT_EQ(read_file(preview_path), first_preview);

    // A link that leads nowhere is the user's too: writing through it would make its target.
    const std::string linked = directory / "linked.prn";
    std::filesystem::copy_file(stream, linked);
    // std::filesystem::exists follows links and answers false for one without a target, so asking
    // it alone would take the name for free. The check on elsewhere.png shows that nothing was
    // written through the link.
    std::filesystem::create_symlink(directory / "elsewhere.png", directory / "linked.prn.png");
    EXPECT_EQ(run_preview({linked}).status, ExitStatus::exited(1));
    EXPECT_FALSE(std::filesystem::exists(directory / "elsewhere.png"));

    // Named, it is replaced.
    const ChildOutcome named = run_preview({"--as-received", stream, preview_path});
    ASSERT_EQ(named.status, ExitStatus::exited(0)) << named.standard_error;
    // The other half of the comparison above: with the picture named, the same option must change
    // the bytes. The user's picture.png has to outlast all of these runs.
    EXPECT_NE(read_file(preview_path), first_preview);
    EXPECT_EQ(read_file(original), original_bytes);
}

TEST(PreviewCommandLine, HelpShowsTheUsageAndEndsWithStatus0)
{
    // In the second line --help comes last, after a stream that does not exist. Status 0 and an
    // empty standard error show that help is answered before any file is opened.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"--as-received", "stream.prn", "--help"}}) {
        const ChildOutcome help = run_preview(arguments);
        EXPECT_EQ(help.status, ExitStatus::exited(0));
        EXPECT_EQ(help.standard_output, preview::HELP);
        EXPECT_EQ(help.standard_error, "");
    }
    // The help text must start with the short usage, so the two cannot drift apart. Comparing
    // string views compares the characters, not the addresses of the two texts.
    EXPECT_EQ(std::string_view(preview::HELP).substr(0, std::string_view(preview::USAGE).size()), preview::USAGE);
    // After "--", it is a stream's name.
    const ChildOutcome named = run_preview({"--", "--help"});
    EXPECT_EQ(named.status, ExitStatus::exited(1));
    EXPECT_NE(named.standard_error.find("--help: No such file or directory"), std::string::npos)
        << named.standard_error;
}

TEST(PreviewCommandLine, TakesNamesThatLookLikeOptionsAfterTwoDashes)
{
    // The same word appears on both sides of the two dashes: before them it sets the orientation,
    // after them it is the stream's name. The list starts with the first argument, without the
    // program's name, and a lone "-" is kept as a picture's name like any other.
    const char* const arguments[] = {"--as-received", "--", "--as-received", "-"};
    const preview::CommandLine command_line = preview::read_command_line(arguments);
    ASSERT_TRUE(command_line.understood) << command_line.complaint;
    EXPECT_EQ(command_line.request.orientation, preview::Orientation::AS_RECEIVED);
    EXPECT_EQ(command_line.request.stream_path, "--as-received");
    EXPECT_EQ(command_line.request.png_path, "-");
}

}  // namespace
