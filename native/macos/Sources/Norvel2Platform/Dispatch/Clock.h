#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace norvel2 {

// Monotonic uptime in nanoseconds. Queues, timers and semaphores take one so tests can
// drive time by hand; the helpers use the system clock throughout, so "peerNs", heartbeats
// and every deadline share one time base.
class Clock {
public:
    virtual ~Clock() = default;

    virtual uint64_t uptimeNanoseconds() const = 0;

    // How long a waiter should sleep in real time before `deadline` may have come;
    // none means "until the clock is advanced" (a clock that only moves by hand).
    virtual std::optional<std::chrono::nanoseconds> realDelayUntil(uint64_t deadline) const = 0;

    // Runs `callback` after every hand advance of the clock. The callback stays registered
    // while the returned token lives; it may run on any thread and must take no lock that is
    // held around a call into the clock. A clock that moves on its own returns no token.
    virtual std::shared_ptr<void> observeAdvance(std::function<void()> callback) = 0;
};

// CLOCK_MONOTONIC: does not count time asleep, like the uptime clock the peers expect.
class SteadyClock final : public Clock {
public:
    uint64_t uptimeNanoseconds() const override;
    std::optional<std::chrono::nanoseconds> realDelayUntil(uint64_t deadline) const override;
    std::shared_ptr<void> observeAdvance(std::function<void()> callback) override;
};

// A clock that moves only when a test advances it; waiters on it wake at each advance.
class ManualClock final : public Clock {
public:
    explicit ManualClock(uint64_t start = 1'000'000'000) : now_(start) {}

    uint64_t uptimeNanoseconds() const override { return now_.load(); }
    std::optional<std::chrono::nanoseconds> realDelayUntil(uint64_t deadline) const override;
    std::shared_ptr<void> observeAdvance(std::function<void()> callback) override;

    void advance(std::chrono::nanoseconds by);
    void set(uint64_t uptimeNanoseconds);

private:
    void notifyObservers();

    std::atomic<uint64_t> now_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

// The process-wide steady clock.
std::shared_ptr<Clock> systemClock();

// Nanoseconds since boot including time asleep (CLOCK_BOOTTIME); not the uptime clock.
uint64_t continuousTimeNanoseconds();

// Saturating conversion of a relative delay into a deadline on `clock`.
uint64_t deadlineAfter(const Clock& clock, std::chrono::nanoseconds delay);

}  // namespace norvel2
