/*
 * Shares one State between the timer and each firing it queues. A firing holds only a weak
 * reference and the generation it was armed with. It calls the handler only if the timer is still
 * pending and no later start or cancel has moved the generation on. Stale firings are never taken
 * off the queue; they run and do nothing.
 */
#include "Norvel2Platform/Dispatch/OneShotTimer.h"

#include <mutex>

namespace norvel2 {

struct OneShotTimer::State {
    TaskQueue* queue;
    Task handler;
    mutable std::mutex mutex;
    uint64_t generation = 0;  // each start or cancel makes the firings queued before it stale
    bool pending = false;
};

OneShotTimer::OneShotTimer(TaskQueue& queue, Task handler) : state_(std::make_shared<State>()) {
    state_->queue = &queue;
    state_->handler = std::move(handler);
}

OneShotTimer::~OneShotTimer() { cancel(); }

bool OneShotTimer::start(std::chrono::nanoseconds delay) {
    return startAt(deadlineAfter(*state_->queue->clock(), delay));
}

bool OneShotTimer::startAt(uint64_t deadline) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        // The generation is raised before queueing, so a firing from an earlier start finds a
        // mismatch and does nothing.
        generation = ++state_->generation;
        state_->pending = true;
    }
    std::weak_ptr<State> weak = state_;
    // Clears `pending` only if no newer start or cancel has taken over, so a failed re-arm cannot
    // disarm a later one.
    auto unarm = [&] {
        std::lock_guard<std::mutex> guard(state_->mutex);
        if (state_->generation == generation) state_->pending = false;
    };
    bool queued = false;
    try {
        queued = state_->queue->asyncAfter(deadline, [weak, generation] {
            auto state = weak.lock();  // keeps the handler alive should it destroy the timer
            if (!state) return;
            {
                std::lock_guard<std::mutex> guard(state->mutex);
                if (!state->pending || state->generation != generation) return;
                // `pending` is cleared under the lock before the handler runs, so a cancel from
                // here on returns false.
                state->pending = false;
            }
            if (state->handler) state->handler();
        });
    } catch (...) {
        unarm();
        throw;
    }
    // A stopped queue refused the firing, so the timer must not report itself pending.
    if (!queued) unarm();
    return queued;
}

bool OneShotTimer::cancel() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    // Raising the generation makes any queued firing stale, even one whose handler is about to
    // begin.
    ++state_->generation;
    const bool wasPending = state_->pending;
    state_->pending = false;
    return wasPending;
}

bool OneShotTimer::isPending() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->pending;
}

}  // namespace norvel2
