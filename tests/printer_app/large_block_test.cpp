#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "printer_app/memory/large_block.h"

// A job's large blocks are kept a while after they are freed, for the next job, and then given
// back to the system.

namespace {

using printer_app::LargeBlock;

constexpr size_t MIB = 1024 * 1024;

// Waits, a bounded time, until no freed block is kept.
bool all_given_back()
{
    const auto deadline = std::chrono::steady_clock::now() + LargeBlock::KEEP_TIME * 5;
    while (LargeBlock::kept_count() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return LargeBlock::kept_count() == 0;
}

TEST(LargeBlock, AFreedBlockIsTakenByTheNextThatFitsThenGivenBack)
{
    ASSERT_TRUE(all_given_back());
    const uint8_t* first = nullptr;
    {
        const LargeBlock block(3 * MIB);
        first = block.data();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(block.size(), 3 * MIB);
    }
    EXPECT_EQ(LargeBlock::kept_count(), 1u);
    {
        const LargeBlock larger(4 * MIB);  // the kept block is too small for it
        EXPECT_NE(larger.data(), first);
        const LargeBlock smaller(2 * MIB);
        EXPECT_EQ(smaller.data(), first) << "the kept block, larger than asked";
        EXPECT_EQ(smaller.size(), 3 * MIB);
        EXPECT_EQ(LargeBlock::kept_count(), 0u);
    }
    EXPECT_EQ(LargeBlock::kept_count(), 2u);
    {
        // A block more than twice as large as asked stays for a page.
        const LargeBlock small(MIB);
        EXPECT_EQ(small.size(), MIB);
        EXPECT_EQ(LargeBlock::kept_count(), 2u);
    }
    EXPECT_TRUE(all_given_back()) << "freed blocks are kept only a while";
}

TEST(LargeBlock, OnlySoManyAreKeptAndAMovedBlockIsFreedOnce)
{
    // So many blocks, and so many bytes in all: a stream's blocks, then pages.
    const struct {
        size_t size;
        size_t most_kept;
    } cases[] = {{64 * 1024, LargeBlock::MOST_KEPT}, {8 * MIB, LargeBlock::MOST_KEPT_BYTES / (8 * MIB)}};
    for (const auto& sizes : cases) {
        ASSERT_TRUE(all_given_back());
        {
            std::vector<LargeBlock> blocks;
            for (size_t k = 0; k < sizes.most_kept + 2; ++k)
                blocks.emplace_back(sizes.size);
            LargeBlock moved = std::move(blocks.front());
            EXPECT_EQ(blocks.front().data(), nullptr);
            moved = std::move(blocks.back());  // frees the block moved held
            EXPECT_EQ(LargeBlock::kept_count(), 1u);
        }
        EXPECT_EQ(LargeBlock::kept_count(), sizes.most_kept) << sizes.size << "-byte blocks";
    }
    EXPECT_TRUE(all_given_back());
}

}  // namespace
