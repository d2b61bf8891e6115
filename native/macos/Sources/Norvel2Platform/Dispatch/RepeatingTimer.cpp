/*
 * Shares one State between the timer and its firings. Each firing holds a weak reference, runs the
 * handler and then queues the next firing itself, so only start() schedules directly. The
 * `cancelled` flag is checked before and after the handler. Missed intervals are skipped in whole
 * steps, which keeps firings on the original grid.
 */
#include "Norvel2Platform/Dispatch/RepeatingTimer.h"

#include <atomic>
#include <limits>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"

namespace norvel2 {

struct RepeatingTimer::State {
    TaskQueue* queue;
    uint64_t interval;
    Task handler;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> started{false};
    uint64_t next = 0;  // touched only by start() and then by the firings, one at a time

    // Only start() and each firing call this, one at a time, which is what lets `next` go without
    // a lock.
    static void schedule(const std::shared_ptr<State>& self) {
        std::weak_ptr<State> weak = self;
        self->queue->asyncAfter(self->next, [weak] {
            auto state = weak.lock();
            if (!state || state->cancelled) return;
            // This firing stands for every interval that has passed by now.
            const uint64_t started = state->queue->clock()->uptimeNanoseconds();
            // For example, interval 10, next 100 and now 135: next moves on by 30 to 130, and
            // after the handler it becomes 140.
            if (started > state->next) state->next += (started - state->next) / state->interval * state->interval;
            try {
                state->handler();
            } catch (...) {
                // One failed firing must not end the later ones.
                reportCaughtError("repeating-timer", std::current_exception());
            }
            if (state->cancelled) return;
            // Once one more interval would overflow, no firing is queued and the timer ends
            // quietly.
            if (state->next > std::numeric_limits<uint64_t>::max() - state->interval) return;
            state->next += state->interval;
            schedule(state);
        });
    }
};

RepeatingTimer::RepeatingTimer(TaskQueue& queue, std::chrono::nanoseconds interval, Task handler)
    : state_(std::make_shared<State>()) {
    state_->queue = &queue;
    // A zero or negative interval becomes 1 ns, which also keeps the division in the firing from
    // dividing by zero.
    state_->interval = interval.count() > 0 ? static_cast<uint64_t>(interval.count()) : 1;
    state_->handler = std::move(handler);
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::start() {
    // A second start() does nothing; with no handler the timer never schedules, yet it still
    // counts as started.
    if (state_->started.exchange(true) || !state_->handler) return;
    state_->next = deadlineAfter(*state_->queue->clock(), std::chrono::nanoseconds(state_->interval));
    try {
        State::schedule(state_);
    } catch (...) {
        // Resetting the flag lets a later start() try again after the queue threw.
        state_->started = false;
        throw;
    }
}

// Only the flag is set: a queued firing stays in the queue and returns without calling the
// handler.
void RepeatingTimer::cancel() { state_->cancelled = true; }

}  // namespace norvel2
