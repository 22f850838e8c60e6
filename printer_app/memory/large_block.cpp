#include "printer_app/memory/large_block.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace printer_app {

namespace {

using Clock = std::chrono::steady_clock;

// The freed blocks, and a thread that gives each back once it has been kept long enough.
class KeptBlocks {
public:
    // Room for every block it keeps, so that giving one back allocates nothing.
    KeptBlocks()
    {
        kept_.reserve(LargeBlock::MOST_KEPT);
        std::thread([this] { sweep(); }).detach();
    }

    // A kept block of at least size bytes and at most twice that (the smallest such), or a new
    // one: a stream's block never takes a page's.
    std::pair<uint8_t*, size_t> take(size_t size)
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            auto best = kept_.end();
            for (auto block = kept_.begin(); block != kept_.end(); ++block) {
                if (block->size >= size && block->size / 2 <= size &&
                    (best == kept_.end() || block->size < best->size))
                    best = block;
            }
            if (best != kept_.end()) {
                const std::pair<uint8_t*, size_t> taken{best->data, best->size};
                kept_bytes_ -= best->size;
                kept_.erase(best);
                return taken;
            }
        }
        auto* data = static_cast<uint8_t*>(std::malloc(std::max<size_t>(size, 1)));
        if (data == nullptr)
            throw std::bad_alloc();
        return {data, size};
    }

    void give(uint8_t* data, size_t size)
    {
        if (size > LargeBlock::MOST_KEPT_BYTES) {
            std::free(data);
            return;
        }
        // Room for it: the oldest go first, one at a time, freed outside the lock.
        for (;;) {
            uint8_t* oldest = nullptr;
            {
                const std::lock_guard<std::mutex> hold(lock_);
                if (kept_.size() < LargeBlock::MOST_KEPT && kept_bytes_ + size <= LargeBlock::MOST_KEPT_BYTES) {
                    kept_.push_back({data, size, Clock::now()});
                    kept_bytes_ += size;
                } else {
                    oldest = kept_.front().data;
                    kept_bytes_ -= kept_.front().size;
                    kept_.erase(kept_.begin());
                }
            }
            if (oldest == nullptr)
                break;
            std::free(oldest);
        }
        changed_.notify_one();
    }

    size_t count()
    {
        const std::lock_guard<std::mutex> hold(lock_);
        return kept_.size();
    }

private:
    struct Kept {
        uint8_t* data;
        size_t size;
        Clock::time_point freed;
    };

    // Kept blocks are in the order they were freed, so the first is the next to go.
    [[noreturn]] void sweep()
    {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            if (kept_.empty()) {
                changed_.wait(hold);
                continue;
            }
            const Clock::time_point due = kept_.front().freed + LargeBlock::KEEP_TIME;
            if (Clock::now() < due) {
                changed_.wait_until(hold, due);
                continue;
            }
            uint8_t* const data = kept_.front().data;
            kept_bytes_ -= kept_.front().size;
            kept_.erase(kept_.begin());
            hold.unlock();
            std::free(data);
            hold.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Kept> kept_;
    size_t kept_bytes_ = 0;
};

// Never destroyed: its thread runs until the process ends, and jobs may free blocks as it does.
KeptBlocks& kept_blocks()
{
    static KeptBlocks* const blocks = new KeptBlocks;
    return *blocks;
}

}  // namespace

LargeBlock::LargeBlock(size_t size)
{
    std::tie(data_, size_) = kept_blocks().take(size);
}

LargeBlock::~LargeBlock()
{
    if (data_ != nullptr)
        kept_blocks().give(data_, size_);
}

LargeBlock::LargeBlock(LargeBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

LargeBlock& LargeBlock::operator=(LargeBlock&& other) noexcept
{
    if (this != &other) {
        if (data_ != nullptr)
            kept_blocks().give(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

size_t LargeBlock::kept_count()
{
    return kept_blocks().count();
}

}  // namespace printer_app
