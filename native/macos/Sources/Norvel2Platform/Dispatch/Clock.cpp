/*
 * Turns the system's clocks into nanosecond counts and provides two clocks: a steady clock that
 * moves by itself and a manual clock that moves only through advance() or set(). The manual clock
 * keeps weak references to observer callbacks, and the caller holds the only strong reference as
 * its token, so dropping the token ends the registration. Each advance or set stores the new time
 * first and then runs every observer that is still alive. deadlineAfter adds a delay to a clock's
 * time and holds the result at the 64-bit maximum.
 */
#include "Norvel2Platform/Dispatch/Clock.h"

#include <time.h>
#include <limits>

namespace norvel2 {
namespace {

uint64_t readClock(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    // Whole seconds scaled to nanoseconds plus the nanosecond part: 2 s and 500 ns give
    // 2'000'000'500.
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

uint64_t SteadyClock::uptimeNanoseconds() const { return readClock(CLOCK_MONOTONIC); }

std::optional<std::chrono::nanoseconds> SteadyClock::realDelayUntil(uint64_t deadline) const {
    const uint64_t now = uptimeNanoseconds();
    // A deadline already reached asks for no sleep, so the waiter checks again at once.
    if (deadline <= now) return std::chrono::nanoseconds(0);
    const uint64_t left = deadline - now;
    // Cap so the value fits the duration type; a waiter simply looks again later.
    constexpr uint64_t cap = 3600ull * 1'000'000'000ull;
    // For example, two hours left gives a one-hour sleep, after which the waiter asks again.
    return std::chrono::nanoseconds(static_cast<int64_t>(left < cap ? left : cap));
}

// Time moves on its own here, so there is nothing to observe: the callback is dropped and never
// runs.
std::shared_ptr<void> SteadyClock::observeAdvance(std::function<void()>) { return nullptr; }

std::optional<std::chrono::nanoseconds> ManualClock::realDelayUntil(uint64_t deadline) const {
    if (deadline <= now_.load()) return std::chrono::nanoseconds(0);
    // No real-time sleep can bring a later deadline; the waiter sleeps until an advance wakes it
    // through its observer.
    return std::nullopt;
}

std::shared_ptr<void> ManualClock::observeAdvance(std::function<void()> callback) {
    // The list keeps only a weak reference, so the returned holder is the callback's sole owner.
    auto holder = std::make_shared<std::function<void()>>(std::move(callback));
    std::lock_guard<std::mutex> guard(mutex_);
    // Entries whose tokens were dropped are pruned here, so the list does not grow with
    // registrations that have ended.
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    observers_.push_back(holder);
    return holder;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    // A zero or negative step leaves the time unchanged, though observers still run.
    const uint64_t step = by.count() > 0 ? static_cast<uint64_t>(by.count()) : 0;
    uint64_t current = now_.load();
    uint64_t next;
    do {
        // Saturates at the maximum instead of wrapping; on a lost race compare_exchange_weak
        // reloads `current` and the sum is computed again.
        next = current > std::numeric_limits<uint64_t>::max() - step ? std::numeric_limits<uint64_t>::max()
                                                                     : current + step;
    } while (!now_.compare_exchange_weak(current, next));
    notifyObservers();
}

void ManualClock::set(uint64_t uptime) {
    now_.store(uptime);
    notifyObservers();
}

void ManualClock::notifyObservers() {
    // The time is stored before observers are collected, so a waiter that registers too late
    // for this pass reads the new time itself.
    std::vector<std::shared_ptr<std::function<void()>>> alive;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& weak : observers_) {
            if (auto strong = weak.lock()) alive.push_back(std::move(strong));
        }
    }
    // Callbacks run after the mutex is released, so they may register new observers or read the
    // clock without deadlocking.
    for (const auto& observer : alive) (*observer)();
}

std::shared_ptr<Clock> systemClock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

uint64_t continuousTimeNanoseconds() { return readClock(CLOCK_BOOTTIME); }

uint64_t deadlineAfter(const Clock& clock, std::chrono::nanoseconds delay) {
    const uint64_t now = clock.uptimeNanoseconds();
    // A zero or negative delay gives a deadline of now, which is due at once.
    if (delay.count() <= 0) return now;
    const auto step = static_cast<uint64_t>(delay.count());
    return now > std::numeric_limits<uint64_t>::max() - step ? std::numeric_limits<uint64_t>::max() : now + step;
}

}  // namespace norvel2
