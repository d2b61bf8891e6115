#include "Norvel2Platform/Dispatch/Semaphore.h"

#include <condition_variable>
#include <mutex>

namespace norvel2 {

struct Semaphore::State {
    std::shared_ptr<Clock> clock;
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t count = 0;
    std::shared_ptr<void> clockObservation;
};

Semaphore::Semaphore(uint64_t initial, std::shared_ptr<Clock> clock) : state_(std::make_shared<State>()) {
    state_->clock = clock ? std::move(clock) : systemClock();
    state_->count = initial;
    std::weak_ptr<State> weak = state_;
    state_->clockObservation = state_->clock->observeAdvance([weak] {
        if (auto state = weak.lock()) {
            { std::lock_guard<std::mutex> guard(state->mutex); }
            state->changed.notify_all();
        }
    });
}

Semaphore::~Semaphore() = default;

void Semaphore::signal() {
    // The waiter may destroy the semaphore as soon as it wakes: keep the state alive here and
    // notify while holding the lock.
    auto state = state_;
    std::lock_guard<std::mutex> guard(state->mutex);
    ++state->count;
    state->changed.notify_one();
}

void Semaphore::wait() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->count > 0; });
    --state_->count;
}

bool Semaphore::waitUntil(uint64_t deadline) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    for (;;) {
        if (state_->count > 0) {
            --state_->count;
            return true;
        }
        auto delay = state_->clock->realDelayUntil(deadline);
        if (delay && delay->count() == 0) return false;
        if (delay) {
            state_->changed.wait_for(lock, *delay);
        } else {
            state_->changed.wait(lock);
        }
    }
}

bool Semaphore::waitFor(std::chrono::nanoseconds timeout) { return waitUntil(deadlineAfter(*state_->clock, timeout)); }

}  // namespace norvel2
