#pragma once

#include <chrono>
#include <thread>

// A test waits for what it can see (bytes at a listener, a job's or a printer's state), never
// for a fixed time: done is asked every 20 ms until it holds or the time is up.

namespace test_support {

template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace test_support
