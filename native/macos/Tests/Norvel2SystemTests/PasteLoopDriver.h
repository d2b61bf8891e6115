#pragma once

// Drives a run loop on a manual clock: time passes only when a test (or a wait inside the
// code under test) says so, and everything due runs on the calling thread.

#include <chrono>
#include <memory>

#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/RunLoop.h"

namespace norvel2::test {

using namespace std::chrono_literals;

struct PasteLoopDriver {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RunLoop loop{clock};

    // Runs what is due now.
    void runDue() { loop.runFor(std::chrono::nanoseconds(0)); }

    // Lets `duration` pass in steps of `step`, running what falls due along the way.
    void advance(std::chrono::nanoseconds duration, std::chrono::nanoseconds step = 1ms) {
        runDue();
        while (duration > std::chrono::nanoseconds(0)) {
            const auto by = std::min(duration, step);
            clock->advance(by);
            duration -= by;
            runDue();
        }
    }

    // A wait slice for code under test: time moves by the slice, then due work runs.
    void slice(std::chrono::nanoseconds length) {
        clock->advance(length);
        runDue();
    }

    uint64_t now() const { return clock->uptimeNanoseconds(); }
};

}  // namespace norvel2::test
