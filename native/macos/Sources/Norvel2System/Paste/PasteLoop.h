#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "Norvel2Platform/Dispatch/OneShotTimer.h"
#include "Norvel2Platform/Dispatch/RepeatingTimer.h"
#include "Norvel2Platform/Dispatch/RunLoop.h"

namespace norvel2 {

// The main run loop as the paste pipeline uses it: its timers, its clock, and the short runs
// that every wait is made of. A wait never blocks the loop for longer than one slice, so
// requests queued to the main thread ("CancelPaste", "ReleaseTarget") are handled meanwhile.
struct PasteLoop {
    static constexpr std::chrono::milliseconds maxSlice{5};

    RunLoop& loop;
    // Runs the loop for up to the given time. Tests on a manual clock move the clock by the
    // slice and run what is due; empty means `loop.runFor`.
    std::function<void(std::chrono::nanoseconds)> runSlice = {};

    uint64_t now() const { return loop.clock()->uptimeNanoseconds(); }
    void slice(std::chrono::nanoseconds length = maxSlice) const {
        if (length > maxSlice) length = maxSlice;
        if (runSlice) {
            runSlice(length);
        } else {
            loop.runFor(length);
        }
    }
    // Handles what is pending without waiting.
    void runOnce() const { slice(std::chrono::nanoseconds(0)); }

    // Timers on the loop; dropping one cancels it.
    std::unique_ptr<OneShotTimer> once(std::chrono::nanoseconds delay, Task action) const {
        auto timer = std::make_unique<OneShotTimer>(loop, std::move(action));
        timer->start(delay);
        return timer;
    }
    std::unique_ptr<RepeatingTimer> repeating(std::chrono::nanoseconds interval, Task action) const {
        auto timer = std::make_unique<RepeatingTimer>(loop, interval, std::move(action));
        timer->start();
        return timer;
    }
};

}  // namespace norvel2
