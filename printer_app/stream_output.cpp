/*
 * Gathers printer bytes in memory and passes them on in blocks through a writer function. The sink
 * functions at the end take no output argument: they find it through a per-thread binding, which
 * must exist before the first byte. They append to it and, if the binding asks for it, write out
 * the blocks that are full; finish sends the rest. A failed write sticks: later bytes are dropped
 * and later writes return false.
 */
#include "printer_app/stream_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "printer/printer_sink.h"

namespace printer_app {

namespace {

struct BoundOutput {
    StreamOutput* output = nullptr;
    SinkBinding::Writing writing = SinkBinding::Writing::BY_CALLER;
};

thread_local BoundOutput t_bound;

}  // namespace

StreamOutput::StreamOutput(BlockWriter writer) : writer_(std::move(writer))
{
    pending_.reserve(BLOCK_SIZE + 4096);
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
        // Words are taken from the end of the input: of 10 bytes, this copies bytes 2 to 9, and
        // the loop below adds 1, then 0. memcpy, as neither address need be aligned.
        std::memcpy(&word, bytes.data() + count - done - 8, sizeof word);
        word = __builtin_bswap64(word);
        std::memcpy(out + done, &word, sizeof word);
    }
    for (; done < count; ++done)
        out[done] = bytes[count - 1 - done];
}

bool StreamOutput::write_out(size_t count)
{
    if (failed_)
        return false;
    if (count == 0)
        return true;
    if (!writer_(std::span<const uint8_t>(pending_.data(), count), error_)) {
        failed_ = true;
        pending_.clear();
        return false;
    }
    bytes_written_ += count;
    // Only what the writer accepted is removed; the remainder moves to the front, where the next
    // block starts.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    return true;
}

bool StreamOutput::write_full_blocks()
{
    while (!failed_ && pending_.size() >= BLOCK_SIZE) {
        if (!write_out(BLOCK_SIZE))
            return false;
    }
    return !failed_;
}

bool StreamOutput::finish()
{
    // Whole blocks go first, so the last write is shorter than a block; with nothing left, the
    // writer is not called and the result is still true.
    return write_full_blocks() && write_out(pending_.size());
}

std::mutex& command_stream_lock()
{
    static std::mutex lock;
    return lock;
}

SinkBinding::SinkBinding(StreamOutput& output, Writing writing)
{
    t_bound = {&output, writing};
}

SinkBinding::~SinkBinding()
{
    // Clears the slot and restores no earlier binding, so bindings on one thread must not overlap.
    t_bound = {};
}

}  // namespace printer_app

namespace {

printer_app::StreamOutput& bound_output()
{
    printer_app::BoundOutput& bound = printer_app::t_bound;
    if (bound.output == nullptr) {
        // Every caller of printer/ binds an output first; bytes with nowhere to go are a fault
        // of this program, never of a document.
        std::fputs("voltena-printer-app: printer stream written with no job bound\n", stderr);
        std::abort();
    }
    return *bound.output;
}

void write_when_full(printer_app::StreamOutput& output)
{
    // The result can be dropped here: the output itself remembers a failure.
    if (printer_app::t_bound.writing == printer_app::SinkBinding::Writing::WRITE_WHEN_FULL)
        output.write_full_blocks();
}

}  // namespace

void printer_sink_write(const uint8_t* bytes, uint16_t count)
{
    printer_app::StreamOutput& output = bound_output();
    output.append(std::span<const uint8_t>(bytes, count));
    write_when_full(output);
}

void printer_sink_write_reversed(const uint8_t* bytes, uint16_t count)
{
    printer_app::StreamOutput& output = bound_output();
    output.append_reversed(std::span<const uint8_t>(bytes, count));
    write_when_full(output);
}
