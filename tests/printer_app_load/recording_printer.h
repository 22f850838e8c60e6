#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// An AppSocket printer (a network print server on a loopback port) that takes every connection
// as it comes, several at once if the sender opens several, and keeps each one's bytes and
// times: what the printer received, and whether two streams ever overlapped. It can go away in
// the middle of a stream and come back on the same port, as a print server that is switched off
// and on again.

namespace printer_app_load {

using Clock = std::chrono::steady_clock;

struct Connection {
    std::vector<uint8_t> bytes;
    Clock::time_point opened;
    Clock::time_point first_byte;  // opened until a byte has come
    Clock::time_point last_byte;
    Clock::time_point closed;  // opened until it has ended
    bool ended = false;
};

// How many pairs of connections carried bytes at the same time: one's first byte came before
// the other's last.
size_t overlapping_streams(const std::vector<Connection>& connections);

class RecordingPrinter {
public:
    explicit RecordingPrinter(int port = 0);  // 0: a free port
    ~RecordingPrinter();
    RecordingPrinter(const RecordingPrinter&) = delete;
    RecordingPrinter& operator=(const RecordingPrinter&) = delete;

    int port() const { return port_; }
    std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }

    // While paused nothing is read, so the sender's writes block once the buffers are full.
    void pause(bool paused) { paused_ = paused; }
    // Once this many more bytes have arrived, every connection is dropped and the port closed:
    // connections are refused until come_back.
    void go_offline_after(size_t bytes);
    bool offline() const { return listener_ < 0; }
    // When it last went offline.
    Clock::time_point went_offline() const { return went_offline_; }
    // Takes connections on the same port again.
    void come_back();

    // Every connection so far, in the order they were opened.
    std::vector<Connection> connections() const;
    size_t bytes_received() const { return received_; }
    // Waits up to seconds for condition on the connections; false if it never held.
    bool wait_until(const std::function<bool(const std::vector<Connection>&)>& condition, int seconds) const;
    // Waits until count connections have ended and none is open.
    std::vector<Connection> wait_for_ended(size_t count, int seconds) const;

private:
    void listen_on(int port);
    void serve();
    void drop_everything();

    std::atomic<int> listener_{-1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> reopen_{false};
    std::atomic<size_t> offline_at_{SIZE_MAX};
    std::atomic<Clock::time_point> went_offline_{};
    std::atomic<size_t> received_{0};
    mutable std::mutex lock_;
    std::vector<Connection> connections_;
    std::vector<int> open_;  // descriptor of each connection, -1 once ended
    std::thread thread_;
};

}  // namespace printer_app_load
