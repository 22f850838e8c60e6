#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "printer/printer_sink.h"
#include "printer_app/memory/large_block.h"

namespace printer_app {

// The printer stream of one job on its way to the device. printer/ hands it bytes through the
// job's own sink (printer_sink_of), a row at a time; they go to the device in blocks of BLOCK_SIZE, so a
// device is written in few large calls whatever the rows' length. A thread of the output's own
// writes the whole blocks while the next are made; what is left goes when the stream finishes.
// The blocks' memory is kept from job to job (LargeBlock).
class StreamOutput {
public:
    static constexpr size_t BLOCK_SIZE = 64 * 1024;

    using Block = FilledBlock;
    // Takes a block and says whether the device took all of it; on false, error says why. It
    // may keep the block's memory, moving it away (the next block then takes other memory). It
    // is called from one thread at a time, not always the one that made the output.
    using BlockWriter = std::function<bool(Block& block, std::string& error)>;

    // What ends a job's output before the device has it all: asked while the job's thread waits
    // for the device, and told once the wait must end. Without them the waits are for as long
    // as the device takes.
    struct Stopping {
        std::function<bool()> requested;  // the job was cancelled
        // Ends the device's write in progress; false when the device's writes cannot be ended.
        std::function<bool()> interrupt;
    };
    // After a cancel the device has this long to take what is already made, the closing
    // sequence last, so the printer ends its page cleanly; a device that has not taken it by
    // then is interrupted and the job ends.
    static constexpr std::chrono::milliseconds CANCEL_GRACE{3000};

    explicit StreamOutput(BlockWriter writer, Stopping stopping = {});
    // Waits until the blocks handed over are written (or dropped, once the device failed).
    ~StreamOutput();
    StreamOutput(const StreamOutput&) = delete;
    StreamOutput& operator=(const StreamOutput&) = delete;

    // Holds bytes for the device, each block handed to the writing thread as it fills (waiting
    // while MOST_QUEUED are); never writes itself. Nothing is held once the device has failed.
    void append(std::span<const uint8_t> bytes);
    // Holds bytes for the device last to first.
    void append_reversed(std::span<const uint8_t> bytes);
    // Writes all that is held and waits until the device has it; false once the device has
    // failed.
    bool finish();

    bool failed() const { return failed_; }
    // Why the device failed; set once, before failed() says so.
    const std::string& error() const { return error_; }

private:
    // Copies count bytes into the blocks, copy(from, n, out) putting the n from from at out,
    // each block handed over as it fills; nothing is held once the device has failed.
    template <typename Copy>
    void fill(size_t count, Copy copy);
    // Hands the block being filled to the writing thread and starts the next; false once the
    // device has failed, the block's bytes then dropped.
    bool hand_over_pending();
    // Queues a whole block for the writing thread, waiting while MOST_QUEUED are; false once
    // the device has failed.
    bool hand_over(Block&& block);
    // An empty block, in the memory of one written before when there is one.
    Block spare_block();
    void write_blocks();
    // Waits until done() holds, or the job is cancelled and the device has had its grace: then
    // the device is interrupted and the output fails, and the wait goes on only until the
    // writing thread is out of the device. The lock is held.
    template <typename Done>
    void wait_for_device(std::unique_lock<std::mutex>& hold, Done done);

    // Blocks made but not yet written, at most: enough that neither thread waits for the other
    // block by block.
    static constexpr size_t MOST_QUEUED = 8;

    BlockWriter writer_;
    Stopping stopping_;
    std::optional<std::chrono::steady_clock::time_point> give_up_at_;
    Block pending_;
    std::atomic<bool> failed_ = false;
    std::string error_;

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Block> queued_;
    std::vector<Block> written_;  // their memory, for blocks to come
    bool writing_ = false;
    bool closing_ = false;
    std::thread thread_;  // started at the first whole block
};

// The command stream's sink into output, for one job: each block is held, and the whole blocks
// go to the writing thread as they fill.
PrinterSink printer_sink_of(StreamOutput& output);

}  // namespace printer_app
