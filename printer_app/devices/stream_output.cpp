#include "printer_app/devices/stream_output.h"

#include <cstring>
#include <utility>

namespace printer_app {

StreamOutput::StreamOutput(BlockWriter writer, Stopping stopping)
    : writer_(std::move(writer)), stopping_(std::move(stopping))
{
    pending_.reserve(BLOCK_SIZE + 8192);
}

void StreamOutput::append(std::span<const uint8_t> bytes)
{
    if (failed_)
        return;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void StreamOutput::append_reversed(std::span<const uint8_t> bytes)
{
    if (failed_)
        return;
    // Eight bytes at a time, each word's bytes swapped: most of a printer stream's bytes pass
    // here, and a byte at a time costs more than all the rest of a page.
    const size_t start = pending_.size();
    const size_t count = bytes.size();
    pending_.resize(start + count);
    uint8_t* out = pending_.data() + start;
    size_t done = 0;
    for (; done + 8 <= count; done += 8) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + count - done - 8, sizeof word);
        word = __builtin_bswap64(word);
        std::memcpy(out + done, &word, sizeof word);
    }
    for (; done < count; ++done)
        out[done] = bytes[count - 1 - done];
}

StreamOutput::~StreamOutput()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

template <typename Done>
void StreamOutput::wait_for_device(std::unique_lock<std::mutex>& hold, Done done)
{
    if (!stopping_.requested) {
        changed_.wait(hold, done);
        return;
    }
    // A cancel is looked for this often while the device takes nothing.
    constexpr std::chrono::milliseconds CANCEL_CHECK_INTERVAL{100};
    bool interrupted = false;
    while (!changed_.wait_for(hold, CANCEL_CHECK_INTERVAL, done)) {
        if (interrupted || !stopping_.requested())
            continue;
        const auto now = std::chrono::steady_clock::now();
        if (!give_up_at_)
            give_up_at_ = now + CANCEL_GRACE;
        if (now < *give_up_at_)
            continue;
        if (!failed_) {
            error_ = "Cancelled while the printer took no data";
            failed_ = true;
        }
        // The writing thread drops what is queued once the output has failed; the block it is
        // writing ends with the interruption.
        interrupted = true;
        if (stopping_.interrupt)
            stopping_.interrupt();
        changed_.notify_all();
    }
}

bool StreamOutput::hand_over(std::vector<uint8_t>&& block)
{
    std::unique_lock<std::mutex> hold(lock_);
    wait_for_device(hold, [this] { return queued_.size() < MOST_QUEUED || failed_; });
    if (failed_)
        return false;
    queued_.push_back(std::move(block));
    if (!thread_.joinable())
        thread_ = std::thread([this] { write_blocks(); });
    hold.unlock();
    changed_.notify_all();
    return true;
}

std::vector<uint8_t> StreamOutput::spare_block()
{
    std::vector<uint8_t> block;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (!written_.empty()) {
            block = std::move(written_.back());
            written_.pop_back();
        }
    }
    block.clear();
    block.reserve(BLOCK_SIZE + 8192);
    return block;
}

void StreamOutput::write_blocks()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return !queued_.empty() || closing_; });
        if (queued_.empty())
            return;
        writing_ = true;
        std::vector<uint8_t> block = std::move(queued_.front());
        queued_.pop_front();
        hold.unlock();
        std::string error;
        const bool written = !failed_ && writer_(block, error);
        hold.lock();
        if (!written && !failed_) {
            error_ = error;
            failed_ = true;
        }
        writing_ = false;
        if (written_.size() < MOST_QUEUED)
            written_.push_back(std::move(block));
        changed_.notify_all();
    }
}

bool StreamOutput::write_full_blocks()
{
    while (!failed_ && pending_.size() >= BLOCK_SIZE) {
        // The block goes as it is, and the bytes past it start the next.
        std::vector<uint8_t> next = spare_block();
        next.assign(pending_.begin() + BLOCK_SIZE, pending_.end());
        pending_.resize(BLOCK_SIZE);
        if (!hand_over(std::move(pending_)))
            break;
        pending_ = std::move(next);
    }
    if (failed_)
        pending_.clear();
    return !failed_;
}

bool StreamOutput::finish()
{
    if (write_full_blocks() && !pending_.empty() && hand_over(std::move(pending_)))
        pending_ = spare_block();
    std::unique_lock<std::mutex> hold(lock_);
    wait_for_device(hold, [this] { return queued_.empty() && !writing_; });
    if (failed_)
        pending_.clear();
    return !failed_;
}

namespace {

void append_to_output(void* target, const uint8_t* bytes, uint16_t count)
{
    auto& output = *static_cast<StreamOutput*>(target);
    output.append(std::span<const uint8_t>(bytes, count));
    output.write_full_blocks();
}

void append_reversed_to_output(void* target, const uint8_t* bytes, uint16_t count)
{
    auto& output = *static_cast<StreamOutput*>(target);
    output.append_reversed(std::span<const uint8_t>(bytes, count));
    output.write_full_blocks();
}

}  // namespace

PrinterSink printer_sink_of(StreamOutput& output)
{
    return PrinterSink{append_to_output, append_reversed_to_output, &output};
}

}  // namespace printer_app
