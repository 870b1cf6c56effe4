// Polls a condition until it holds or the limit passes; for results other threads or processes
// deliver.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace testsupport
