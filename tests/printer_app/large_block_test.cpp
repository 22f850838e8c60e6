#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "printer_app/page/large_block.h"

// Page-sized blocks are kept a while after they are freed, for the next job, and then given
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
    EXPECT_TRUE(all_given_back()) << "freed blocks are kept only a while";
}

TEST(LargeBlock, OnlySoManyAreKeptAndAMovedBlockIsFreedOnce)
{
    ASSERT_TRUE(all_given_back());
    {
        std::vector<LargeBlock> blocks;
        for (size_t k = 0; k < LargeBlock::MOST_KEPT + 2; ++k)
            blocks.emplace_back(2 * MIB);
        LargeBlock moved = std::move(blocks.front());
        EXPECT_EQ(blocks.front().data(), nullptr);
        moved = std::move(blocks.back());  // frees the block moved held
        EXPECT_EQ(LargeBlock::kept_count(), 1u);
    }
    EXPECT_EQ(LargeBlock::kept_count(), LargeBlock::MOST_KEPT);
    EXPECT_TRUE(all_given_back());
}

}  // namespace
