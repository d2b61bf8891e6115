#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace norvel2::test {

// Polls a condition that no event announces (a process ending, another thread's progress)
// until it holds or the deadline passes; returns whether it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace norvel2::test
