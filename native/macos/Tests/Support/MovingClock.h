#pragma once

#include <chrono>
#include <functional>
#include <future>

#include "Norvel2Platform/Dispatch/Clock.h"

namespace norvel2::test {

// Moves `clock` on by `step` about every millisecond of real time until `done` holds or
// `deadline` (real time) has passed; returns whether it held. A step shorter than a
// RunningTimeBound's stall counts in full even when a waiter misses a look or two.
inline bool moveClockUntil(ManualClock& clock, std::chrono::nanoseconds step, const std::function<bool()>& done,
                           std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        clock.advance(step);
    }
    return true;
}

// Runs `work` on a thread of its own while the clock moves on as above; true once it has
// returned within the deadline.
inline bool runWhileClockMoves(ManualClock& clock, std::chrono::nanoseconds step, std::function<void()> work,
                               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto finished = std::async(std::launch::async, std::move(work));
    return moveClockUntil(
        clock, step, [&] { return finished.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready; },
        deadline);
}

}  // namespace norvel2::test
