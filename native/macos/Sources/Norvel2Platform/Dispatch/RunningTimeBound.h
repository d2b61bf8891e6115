#pragma once

// A bound on a wait that counts only time in which the process runs. A process that was
// stopped (SIGSTOP, a debugger, a machine short of memory) and continued finds the clock far
// ahead; a waiter that counted that gap would give up on work that was never given a chance to
// run. So a wait looks at the clock at least every `slice`, and a gap of `stall` or more between
// two looks counts as one slice only: the process was not running then, whatever the clock says.
// A thread that is really stuck still runs the bound out, since the looks go on in slices.
//
// Not thread-safe: one waiter owns it. The clock must outlive it.

#include <chrono>
#include <cstdint>

#include "Norvel2Platform/Dispatch/Clock.h"

namespace norvel2 {

class RunningTimeBound {
public:
    static constexpr std::chrono::nanoseconds slice = std::chrono::milliseconds(50);
    // As the clipboard's restore deadline takes its ticks: a gap this long means a stall.
    static constexpr std::chrono::nanoseconds stall = std::chrono::milliseconds(250);

    RunningTimeBound(const Clock& clock, std::chrono::nanoseconds bound);

    // Looks at the clock and counts the time since the last look; true once the bound is spent.
    bool spent();

    // As spent(), for a wait that needs its time in one piece: a stall starts the whole bound
    // again instead of counting as one slice.
    bool spentInOnePiece();

    // The deadline on the clock until which a waiter may sleep before it looks again. A
    // condition variable waits for it through `Clock::realDelayUntil`, as Semaphore does.
    uint64_t nextLook() const;

    // How far ahead of now nextLook() is: what a waiter that tells others how long it waits
    // tells them (SimulatedDesktop::elapse).
    std::chrono::nanoseconds untilNextLook() const;

    // The whole bound again from now, for a wait on something that has just made progress.
    void restart();

    // The wait itself, a look at a time: `waitUntil(deadline)` waits for something until the
    // deadline on the clock (a Semaphore's waitUntil, say) and answers true once it has come.
    // True when it came before the bound was spent.
    template <class WaitUntil>
    bool waitFor(WaitUntil&& waitUntil);

private:
    // The time since the last look, which this look becomes.
    uint64_t look();

    const Clock& clock_;
    uint64_t bound_;
    uint64_t left_;
    uint64_t lastLook_;
};

template <class WaitUntil>
bool RunningTimeBound::waitFor(WaitUntil&& waitUntil) {
    while (!spent()) {
        if (waitUntil(nextLook())) return true;
    }
    return false;
}

}  // namespace norvel2
