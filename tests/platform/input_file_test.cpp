/*
 * Checks the buffered reader of the bitmap file: reads, skips, seeks and the taking of whole items
 * directly from the buffer. The fixture opens a file of known bytes on the scripted platform, and
 * the cases compare what they read with that vector. Counting the platform's raw reads shows when
 * the buffer was enough, and lowering its seek limit makes seeks fail on demand. The reader keeps
 * its own position, so a case has to track the offset it expects to be at.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "common/input_file.h"
#include "tests/support/scripted_platform.h"

namespace {

// The file under test; the fixture opens it afresh for each case.
::InputFile g_file;

class InputFile : public testing::Test {
protected:
    void SetUp() override
    {
        reset_scripted_platform();
        // Three full buffers and 17 bytes more, 12305 in all, so the last refill is a short one.
        g_scripted.file.resize(3 * INPUT_BUFFER_SIZE + 17);
        // i * 7 alone repeats after 256 bytes and would look the same in each buffer. Adding i /
        // 256 tells them apart: offset 0 holds 0 and offset 4096 holds 16, so data from the wrong
        // buffer is noticed.
        for (size_t i = 0; i < g_scripted.file.size(); ++i)
            g_scripted.file[i] = static_cast<uint8_t>(i * 7 + i / 256);
        ASSERT_TRUE(input_file_open(g_file, "picture.bmp"));
    }

    void TearDown() override { input_file_close(g_file); }

    // Reads from the reader's current position and does not seek. The offset only says which bytes
    // are expected there, so the caller has to keep the two in step.
    static testing::AssertionResult reads_at(size_t offset, uint16_t count)
    {
        std::vector<uint8_t> bytes(count);
        if (!input_file_read(g_file, bytes.data(), count))
            return testing::AssertionFailure() << "read of " << count << " at " << offset << " failed";
        for (size_t i = 0; i < count; ++i)
            if (bytes[i] != g_scripted.file[offset + i])
                return testing::AssertionFailure() << "wrong byte at " << offset + i;
        return testing::AssertionSuccess();
    }
};

TEST_F(InputFile, SmallReadsAcrossBufferBoundariesCostOneSystemReadPerBuffer)
{
    size_t offset = 0;
    while (offset + 3 <= g_scripted.file.size()) {
        ASSERT_TRUE(reads_at(offset, 3));
        offset += 3;
    }
    // The loop reads 4101 triples, 12303 bytes, which takes three full buffers and the short
    // fourth one.
    EXPECT_EQ(g_scripted.raw_reads, 4);
}

TEST_F(InputFile, ReadIsAllOrNothingAtTheEnd)
{
    // Two bytes are left and three are asked for, so the read must fail and not hand over a part.
    ASSERT_TRUE(input_file_seek_to(g_file, g_scripted.file.size() - 2));
    uint8_t pixel[3];
    EXPECT_FALSE(input_file_read(g_file, pixel, 3));
}

TEST_F(InputFile, SeeksInsideTheBufferNeedNoSystemCall)
{
    ASSERT_TRUE(reads_at(0, 10));
    // Position 10 plus 100 gives 110, and the seek then goes back to 3. Both lie in the first
    // buffer, so the single read that filled it must be the only one.
    ASSERT_TRUE(input_file_skip(g_file, 100));
    ASSERT_TRUE(reads_at(110, 5));
    ASSERT_TRUE(input_file_seek_to(g_file, 3));
    ASSERT_TRUE(reads_at(3, 4));
    EXPECT_EQ(g_scripted.raw_reads, 1);
}

TEST_F(InputFile, SeeksOutsideTheBufferLandWhereAsked)
{
    ASSERT_TRUE(reads_at(0, 10));
    ASSERT_TRUE(input_file_seek_to(g_file, 2 * INPUT_BUFFER_SIZE + 1));
    ASSERT_TRUE(reads_at(2 * INPUT_BUFFER_SIZE + 1, 20));
    // The position is 8213 here, and skipping 4066 leads to 12279, nine bytes before the third
    // buffer's worth of data ends. The read that follows crosses that boundary.
    ASSERT_TRUE(input_file_skip(g_file, INPUT_BUFFER_SIZE - 30));
    ASSERT_TRUE(reads_at(3 * INPUT_BUFFER_SIZE - 9, 20));
    ASSERT_TRUE(input_file_seek_to(g_file, 1));
    ASSERT_TRUE(reads_at(1, 2));
}

TEST_F(InputFile, SkipFromTheEndOfAFullBufferKeepsCounting)
{
    // Uses up the buffer exactly, so the skip starts with nothing unread and must still count from
    // 4096, not from the start of the buffer.
    ASSERT_TRUE(reads_at(0, INPUT_BUFFER_SIZE));
    ASSERT_TRUE(input_file_skip(g_file, 3));
    EXPECT_TRUE(reads_at(INPUT_BUFFER_SIZE + 3, 9));
}

TEST_F(InputFile, ASeekForwardThatTheFileRefusesReadsAheadAsAPipeAllows)
{
    ASSERT_TRUE(reads_at(0, 10));
    // From here on the platform refuses to seek past 0, so the reader can only go forward by
    // reading and dropping bytes.
    g_scripted.seek_limit = 0;
    ASSERT_TRUE(input_file_seek_to(g_file, 2 * INPUT_BUFFER_SIZE + 5));
    EXPECT_TRUE(reads_at(2 * INPUT_BUFFER_SIZE + 5, 20));
    EXPECT_FALSE(input_file_seek_to(g_file, 10 * INPUT_BUFFER_SIZE));  // past the end: nothing to read ahead
    uint8_t byte;
    EXPECT_FALSE(input_file_read(g_file, &byte, 1));
}

TEST_F(InputFile, AfterARefusedSeekNothingIsReadFromTheOldPosition)
{
    ASSERT_TRUE(reads_at(0, 10));
    ASSERT_TRUE(input_file_seek_to(g_file, 2 * INPUT_BUFFER_SIZE));
    ASSERT_TRUE(reads_at(2 * INPUT_BUFFER_SIZE, 3));
    g_scripted.seek_limit = 0;
    // Going back cannot be replaced by reading ahead, so the seek fails. The next read must fail
    // too, as bytes from the old position would pass for those at 7.
    EXPECT_FALSE(input_file_seek_to(g_file, 7));  // backwards, outside the buffer
    uint8_t byte;
    EXPECT_FALSE(input_file_read(g_file, &byte, 1));
    // The failure does not last: a later seek that succeeds makes the reader usable again.
    g_scripted.seek_limit = UINT64_MAX;
    ASSERT_TRUE(input_file_seek_to(g_file, 7));
    EXPECT_TRUE(reads_at(7, 1));
}

TEST_F(InputFile, TakesWholeItemsInPlaceAndOneStraddlingItemAtATime)
{
    // Three-byte items over a 4096-byte buffer: 1365 whole ones, then one across the refill,
    // then the whole ones of the next buffer.
    size_t offset = 0;
    std::vector<size_t> counts;
    while (offset + 3 <= g_scripted.file.size()) {
        uint16_t taken = 0;
        // 2000 is more than a buffer can hold, so the buffered bytes decide how many items come
        // back, not the limit.
        const uint8_t* items = input_file_take_items(g_file, 3, 2000, taken);
        ASSERT_NE(items, nullptr) << "at " << offset;
        ASSERT_GE(taken, 1);
        for (size_t i = 0; i < 3u * taken; ++i)
            ASSERT_EQ(items[i], g_scripted.file[offset + i]) << "at " << offset + i;
        offset += 3u * taken;
        counts.push_back(taken);
    }
    ASSERT_GE(counts.size(), 3u);
    EXPECT_EQ(counts[0], INPUT_BUFFER_SIZE / 3);
    EXPECT_EQ(counts[1], 1u);  // the item that crosses the end of the first buffer
    // The straddling item used two bytes of the second buffer, leaving 4094, which is 1364 whole
    // items.
    EXPECT_EQ(counts[2], (INPUT_BUFFER_SIZE - 2) / 3);
    uint16_t taken = 0;
    EXPECT_EQ(input_file_take_items(g_file, 3, 10, taken), nullptr);  // 2 bytes left: no whole item
}

TEST_F(InputFile, TakesNoMoreItemsThanWanted)
{
    uint16_t taken = 0;
    const uint8_t* items = input_file_take_items(g_file, 3, 5, taken);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(taken, 5);
    // Five items are 15 bytes, so the reader must stand at 15 even though the buffer held many
    // more.
    EXPECT_TRUE(reads_at(15, 4));
}

// Does without the fixture, whose set-up insists that the file opens. GoogleTest does not let TEST
// and TEST_F share a suite name, hence the separate one.
TEST(InputFileOpen, AMissingFileDoesNotOpen)
{
    reset_scripted_platform();
    g_scripted.file_exists = false;
    EXPECT_FALSE(input_file_open(g_file, "missing.bmp"));
}

}  // namespace
