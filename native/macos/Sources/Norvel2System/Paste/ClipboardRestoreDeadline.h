#pragma once

#include <chrono>
#include <cstdint>

#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/RunningTimeBound.h"

namespace norvel2 {

// When to give the user's clipboard back if the target never reads the text: after `maxDelay`
// of responsive main-thread time in one piece since arming, at the latest `maxDelay` + 10 s. A
// gap between ticks as long as a running-time bound's stall means the main thread was blocked,
// not that time was given: the window starts again. The clock must outlive the deadline.
class ClipboardRestoreDeadline {
public:
    ClipboardRestoreDeadline(const Clock& clock, std::chrono::nanoseconds maxDelay);

    // One tick of the fallback timer; true: restore now.
    bool advance();

private:
    const Clock& clock_;
    uint64_t latest_;  // the hard cap, on the clock
    RunningTimeBound window_;
};

}  // namespace norvel2
