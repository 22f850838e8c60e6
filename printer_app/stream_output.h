#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace printer_app {

// The printer stream of one job on its way to the device. printer/ hands it bytes through
// printer_sink_write, a row at a time; they go to the device in blocks of BLOCK_SIZE, so a
// device is written in few large calls whatever the rows' length.
class StreamOutput {
public:
    static constexpr size_t BLOCK_SIZE = 64 * 1024;

    // Takes a block and says whether the device took all of it; on false, error says why.
    using BlockWriter = std::function<bool(std::span<const uint8_t> block, std::string& error)>;

    explicit StreamOutput(BlockWriter writer);

    // Holds bytes for the device. Never writes: it may run under the command stream's lock.
    void append(std::span<const uint8_t> bytes);
    // Holds bytes for the device last to first.
    void append_reversed(std::span<const uint8_t> bytes);
    // Writes every whole block held; false once the device has failed.
    bool write_full_blocks();
    // Writes all that is held; false once the device has failed.
    bool finish();

    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }
    uint64_t bytes_written() const { return bytes_written_; }

private:
    bool write_out(size_t count);

    BlockWriter writer_;
    std::vector<uint8_t> pending_;
    uint64_t bytes_written_ = 0;
    bool failed_ = false;
    std::string error_;
};

// printer/ keeps its row block in static storage, so its calls are taken one thread at a time.
std::mutex& command_stream_lock();

// While it lives, printer_sink_write on this thread appends to output. With
// WRITE_WHEN_FULL the sink also writes whole blocks as they fill, for a caller that holds the
// command stream's lock for a whole job and has no other point at which to write.
class SinkBinding {
public:
    enum class Writing { BY_CALLER, WRITE_WHEN_FULL };
    explicit SinkBinding(StreamOutput& output, Writing writing = Writing::BY_CALLER);
    ~SinkBinding();
    SinkBinding(const SinkBinding&) = delete;
    SinkBinding& operator=(const SinkBinding&) = delete;
};

}  // namespace printer_app
