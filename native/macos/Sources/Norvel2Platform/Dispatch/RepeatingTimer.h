#pragma once

#include <chrono>
#include <memory>

#include "Norvel2Platform/Dispatch/TaskQueue.h"

namespace norvel2 {

// Calls a handler on a queue every interval, the first time one interval after start().
// Firings that were missed (a busy queue, a clock that jumped) are merged into one.
class RepeatingTimer {
public:
    // `queue` must outlive start(); later firings are scheduled from the queue itself.
    RepeatingTimer(TaskQueue& queue, std::chrono::nanoseconds interval, Task handler);
    ~RepeatingTimer();  // cancel()

    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    // Throws as the queue's asyncAfter does (no thread, no memory); the timer then stays
    // unstarted and may be started again.
    void start();
    // No firing starts after this returns; one already running may still finish. Any thread.
    void cancel();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace norvel2
