#pragma once

#include <chrono>
#include <memory>

#include "Norvel2Platform/Dispatch/RunLoop.h"

namespace norvel2 {

// A one-shot or repeating timer on a run loop that its owner can invalidate. Start, fire and
// invalidate all happen on the loop's thread, so an invalidated timer never fires afterwards.
// The loop holds the timer's action until it fires or is invalidated; the action decides what
// it keeps alive.
class LoopTimer {
public:
    static std::shared_ptr<LoopTimer> once(RunLoop& loop, std::chrono::nanoseconds after, Task action);
    static std::shared_ptr<LoopTimer> repeating(RunLoop& loop, std::chrono::nanoseconds interval, Task action);

    ~LoopTimer();  // invalidate()
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    void invalidate();
    bool valid() const;

    struct Pending;

private:
    explicit LoopTimer(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {}
    std::shared_ptr<Pending> pending_;
};

// Invalidates and drops a timer slot.
inline void invalidate(std::shared_ptr<LoopTimer>& timer) {
    if (timer) timer->invalidate();
    timer.reset();
}

}  // namespace norvel2
