/*
 * Accepts connections on a loopback port and records their bytes and times. One thread runs
 * serve(), which accepts, reads and closes until the destructor joins it; other threads steer it
 * through atomics and read copies of the record. lock_ guards connections_ and open_, whose
 * entries pair by index and are never removed, so an index stays valid.
 */
#include "tests/printer_app_load/recording_printer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/application_server.h"

namespace printer_app_load {

RecordingPrinter::RecordingPrinter(int port)
{
    listen_on(port);
    thread_ = std::thread([this] { serve(); });
}

RecordingPrinter::~RecordingPrinter()
{
    // The thread is joined before the descriptors are closed, because serve() polls and reads them
    // without holding the lock.
    stopping_ = true;
    thread_.join();
    drop_everything();
}

void RecordingPrinter::listen_on(int port)
{
    // A modest receive buffer, so that a paused printer holds the sender back soon.
    listener_ = printer_app_tests::loopback_listener(port, 65536, 16, port_);
}

void RecordingPrinter::go_offline_after(size_t bytes)
{
    offline_at_ = received_ + bytes;
}

void RecordingPrinter::come_back()
{
    // serve() clears reopen_ only once the port is listening, so the caller may connect on return.
    // Without the thread running, this would wait forever.
    reopen_ = true;
    while (reopen_)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void RecordingPrinter::drop_everything()
{
    const std::lock_guard<std::mutex> hold(lock_);
    for (size_t k = 0; k < open_.size(); ++k) {
        if (open_[k] < 0)
            continue;
        close(open_[k]);
        open_[k] = -1;
        connections_[k].closed = Clock::now();
        connections_[k].ended = true;
    }
    if (listener_ >= 0)
        close(listener_);
    listener_ = -1;
}

void RecordingPrinter::serve()
{
    std::vector<uint8_t> buffer(65536);
    while (!stopping_) {
        if (reopen_) {
            if (listener_ < 0)
                listen_on(port_);
            reopen_ = false;
        }
        std::vector<pollfd> waiting;
        std::vector<size_t> which;
        if (listener_ >= 0)
            waiting.push_back({listener_, POLLIN, 0});
        {
            const std::lock_guard<std::mutex> hold(lock_);
            for (size_t k = 0; k < open_.size(); ++k) {
                // A paused connection is left out of poll, so its end also goes unnoticed until
                // reading resumes; new connections are still accepted.
                if (open_[k] >= 0 && !paused_) {
                    waiting.push_back({open_[k], POLLIN, 0});
                    which.push_back(k);
                }
            }
        }
        if (poll(waiting.data(), waiting.size(), 20) <= 0)
            continue;
        size_t first_connection = 0;
        if (listener_ >= 0) {
            first_connection = 1;
            if ((waiting[0].revents & POLLIN) != 0) {
                const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) {
                    const std::lock_guard<std::mutex> hold(lock_);
                    const auto now = Clock::now();
                    connections_.push_back({{}, now, now, now, now, false});
                    open_.push_back(connection);
                }
            }
        }
        for (size_t k = first_connection; k < waiting.size(); ++k) {
            // A hang-up or error must reach read as well as POLLIN, since a result of 0 or -1 is
            // what ends the connection below.
            if (waiting[k].revents == 0)
                continue;
            // which has no entry for the listener, hence the shift: with open_ {-1, 7, 9}, waiting
            // is the listener, 7, 9 and which is {1, 2}, so slot 2 is connection 2.
            const size_t index = which[k - first_connection];
            const ssize_t got = read(waiting[k].fd, buffer.data(), buffer.size());
            const std::lock_guard<std::mutex> hold(lock_);
            if (got > 0) {
                Connection& connection = connections_[index];
                connection.last_byte = Clock::now();
                if (connection.bytes.empty())
                    connection.first_byte = connection.last_byte;
                connection.bytes.insert(connection.bytes.end(), buffer.begin(), buffer.begin() + got);
                received_ += static_cast<size_t>(got);
            } else {
                close(open_[index]);
                open_[index] = -1;
                connections_[index].closed = Clock::now();
                connections_[index].ended = true;
            }
        }
        // Checked after whole reads, so more than the limit may be recorded. received_ never goes
        // down, so unless the limit is disarmed the printer would go offline again after
        // come_back.
        if (received_ >= offline_at_) {
            offline_at_ = SIZE_MAX;
            drop_everything();
            went_offline_ = Clock::now();
        }
    }
}

size_t overlapping_streams(const std::vector<Connection>& connections)
{
    size_t pairs = 0;
    for (size_t a = 0; a < connections.size(); ++a) {
        for (size_t b = a + 1; b < connections.size(); ++b) {
            const Connection& first = connections[a];
            const Connection& second = connections[b];
            // Silent connections are skipped, as their byte times are only the opening time. Three
            // streams that all overlap count as three pairs.
            if (!first.bytes.empty() && !second.bytes.empty() && second.first_byte < first.last_byte)
                ++pairs;
        }
    }
    return pairs;
}

std::vector<Connection> RecordingPrinter::connections() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return connections_;
}

bool RecordingPrinter::wait_until(const std::function<bool(const std::vector<Connection>&)>& condition,
                                  int seconds) const
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // The condition gets a copy with lock_ released, so it may call the printer's own methods.
        // Even 0 seconds gives one try.
        if (condition(connections()))
            return true;
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A timeout is not reported: the connections are returned as they stand, for the caller to check.
// With count 2, two ended and a third open keeps it waiting.
std::vector<Connection> RecordingPrinter::wait_for_ended(size_t count, int seconds) const
{
    wait_until(
        [count](const std::vector<Connection>& connections) {
            size_t ended = 0;
            for (const Connection& connection : connections)
                ended += connection.ended ? 1 : 0;
            return ended >= count && ended == connections.size();
        },
        seconds);
    return connections();
}

}  // namespace printer_app_load
