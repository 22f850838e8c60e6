/*
 * Collects a printer's byte stream into blocks and has a second thread write them, so the caller
 * goes on producing while the device is slow. Bytes are copied into pending_; a full block joins
 * queued_, the thread passes it to the writer, and its memory comes back through written_. One
 * mutex and one condition variable serve both sides. The first failure sticks: later bytes are
 * dropped. finish() must come last, since only it hands over a part-filled block and tells whether
 * everything was written.
 */
#include "printer_app/devices/stream_output.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace printer_app {

StreamOutput::StreamOutput(BlockWriter writer, Stopping stopping)
    : writer_(std::move(writer)), stopping_(std::move(stopping)), pending_{LargeBlock(BLOCK_SIZE)}
{
}

bool StreamOutput::hand_over_pending()
{
    // Fetched first, so pending_ has memory again straight after the hand-over. A refused block is
    // not moved from, so pending_ keeps its own.
    Block next = spare_block();
    if (!hand_over(std::move(pending_))) {
        pending_.size = 0;
        return false;
    }
    pending_ = std::move(next);
    return true;
}

// Splits count bytes over blocks. With 10 bytes free and 25 to add, copy is called for (0, 10),
// the block is handed over, then copy is called for (10, 15). A block that is exactly full stays
// pending until another byte or finish() comes.
template <typename Copy>
void StreamOutput::fill(size_t count, Copy copy)
{
    for (size_t done = 0; done < count;) {
        if (pending_.size == BLOCK_SIZE && !hand_over_pending())
            break;
        if (failed_)
            break;
        const size_t part = std::min(BLOCK_SIZE - pending_.size, count - done);
        copy(done, part, pending_.memory.data() + pending_.size);
        pending_.size += part;
        done += part;
    }
    if (failed_)
        pending_.size = 0;
}

void StreamOutput::append(std::span<const uint8_t> bytes)
{
    fill(bytes.size(), [&bytes](size_t from, size_t count, uint8_t* out) {
        std::memcpy(out, bytes.data() + from, count);
    });
}

namespace {

// The count bytes that end at end, last to first, into out: eight at a time, each word's bytes
// swapped, since most of a printer stream's bytes pass here and a byte at a time costs more
// than all the rest of a page.
void copy_reversed(const uint8_t* end, size_t count, uint8_t* out)
{
    // For the bytes 1 to 10, the first word holds 3 to 10 and comes out as 10 to 3; the loop below
    // then adds 2 and 1.
    size_t done = 0;
    for (; done + 8 <= count; done += 8) {
        uint64_t word;
        std::memcpy(&word, end - done - 8, sizeof word);
        word = __builtin_bswap64(word);
        std::memcpy(out + done, &word, sizeof word);
    }
    for (; done < count; ++done)
        out[done] = *(end - done - 1);
}

}  // namespace

void StreamOutput::append_reversed(std::span<const uint8_t> bytes)
{
    // The bytes from the last.
    const uint8_t* const end = bytes.data() + bytes.size();
    // from counts back from the end, so the order holds when the bytes are split over blocks.
    fill(bytes.size(), [end](size_t from, size_t count, uint8_t* out) { copy_reversed(end - from, count, out); });
}

StreamOutput::~StreamOutput()
{
    {
        // The thread leaves only when closing_ is set and the queue is empty, so the join waits
        // for the blocks already queued.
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
        // Kept in the object, so the grace runs once from the first cancel seen, not anew for each
        // wait.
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
        // Called with lock_ held, so it must not call back into this output.
        if (stopping_.interrupt)
            stopping_.interrupt();
        changed_.notify_all();
    }
}

bool StreamOutput::hand_over(Block&& block)
{
    std::unique_lock<std::mutex> hold(lock_);
    // The limit on the queue makes the producer wait for a slow device instead of filling memory.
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

StreamOutput::Block StreamOutput::spare_block()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (!written_.empty()) {
            Block block = std::move(written_.back());
            written_.pop_back();
            block.size = 0;
            return block;
        }
    }
    return Block{LargeBlock(BLOCK_SIZE)};
}

void StreamOutput::write_blocks()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return !queued_.empty() || closing_; });
        if (queued_.empty())
            return;
        // The block has left the queue but is not written yet; without this flag finish() would
        // return too early.
        writing_ = true;
        Block block = std::move(queued_.front());
        queued_.pop_front();
        hold.unlock();
        std::string error;
        // After a failure the queued blocks pass through here unwritten, which empties the queue
        // and lets finish() end.
        const bool written = !failed_ && writer_(block, error);
        hold.lock();
        if (!written && !failed_) {
            error_ = error;
            failed_ = true;
        }
        writing_ = false;
        if (block.memory.data() != nullptr && written_.size() < MOST_QUEUED)
            written_.push_back(std::move(block));
        changed_.notify_all();
    }
}

bool StreamOutput::finish()
{
    if (!failed_ && pending_.size > 0)
        hand_over_pending();
    std::unique_lock<std::mutex> hold(lock_);
    wait_for_device(hold, [this] { return queued_.empty() && !writing_; });
    pending_.size = 0;
    return !failed_;
}

namespace {

void append_to_output(void* target, const uint8_t* bytes, uint16_t count)
{
    static_cast<StreamOutput*>(target)->append(std::span<const uint8_t>(bytes, count));
}

void append_reversed_to_output(void* target, const uint8_t* bytes, uint16_t count)
{
    static_cast<StreamOutput*>(target)->append_reversed(std::span<const uint8_t>(bytes, count));
}

}  // namespace

PrinterSink printer_sink_of(StreamOutput& output)
{
    return PrinterSink{append_to_output, append_reversed_to_output, &output};
}

}  // namespace printer_app
