#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "Norvel2Platform/Dispatch/TaskQueue.h"

namespace norvel2 {

// Calls a handler once on a queue (a serial queue, the global queue or a run loop) when the
// queue's clock reaches a deadline, unless cancelled first. start() again re-arms it: the
// earlier firing is dropped and only the new deadline counts. Any thread may start or cancel;
// the handler runs without any lock of the timer held, so it may start, cancel or destroy it.
class OneShotTimer {
public:
    // `queue` must outlive every firing that is armed.
    OneShotTimer(TaskQueue& queue, Task handler);
    ~OneShotTimer();  // cancel()

    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // Arms the timer for `delay` from now on the queue's clock; false when the queue has stopped.
    // Throws as the queue's asyncAfter does (no thread, no memory), leaving the timer unarmed.
    bool start(std::chrono::nanoseconds delay);
    // Arms the timer for an uptime deadline in nanoseconds on the queue's clock.
    bool startAt(uint64_t deadline);

    // True when an armed firing was stopped before its handler began; the handler does not
    // start after this returns (one already running may still finish).
    bool cancel();

    // An armed firing has not begun yet.
    bool isPending() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace norvel2
