#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace printer_app {

// Memory a job writes from end to end: its page, a decoded picture (megabytes), the blocks of its
// printer stream and of its pages' pictures (tens of kilobytes). The allocator maps a block of a
// megabyte or more and unmaps it when it is freed (main.cpp), and gives the smaller ones back
// when the top of its heap is free, so memory comes back after a load; but the next job's block
// then starts from pages the system must find and clear one by one as they are first written,
// about two microseconds a page of 4 KiB, milliseconds a job. A freed block is therefore kept for
// a while for the next job to take, then given back: a run of jobs reuses its blocks, and an idle
// server holds none. Blocks are taken and given from any thread.
class LargeBlock {
public:
    // How long a freed block is kept, and how many, and how many bytes in all, are kept at most.
    static constexpr std::chrono::milliseconds KEEP_TIME{1000};
    static constexpr size_t MOST_KEPT = 64;
    static constexpr size_t MOST_KEPT_BYTES = size_t{64} << 20;

    LargeBlock() = default;
    // At least size bytes, their contents undefined: a kept block of up to twice the size, or a
    // new one. Throws std::bad_alloc when there is no memory for them.
    explicit LargeBlock(size_t size);
    ~LargeBlock();
    LargeBlock(LargeBlock&& other) noexcept;
    LargeBlock& operator=(LargeBlock&& other) noexcept;
    LargeBlock(const LargeBlock&) = delete;
    LargeBlock& operator=(const LargeBlock&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

    // The number of freed blocks kept now, for tests.
    static size_t kept_count();

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// A block filled from its start: a piece of a job's printer stream on its way to the device and
// to the page pictures.
struct FilledBlock {
    LargeBlock memory;
    size_t size = 0;  // the bytes filled
    std::span<const uint8_t> bytes() const { return {memory.data(), size}; }
};

}  // namespace printer_app
