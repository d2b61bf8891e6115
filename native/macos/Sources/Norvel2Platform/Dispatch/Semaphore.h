#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "Norvel2Platform/Dispatch/Clock.h"

namespace norvel2 {

// A counting semaphore whose timed waits follow the given clock.
class Semaphore {
public:
    explicit Semaphore(uint64_t initial = 0, std::shared_ptr<Clock> clock = systemClock());
    ~Semaphore();

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal();
    void wait();
    // False when `deadline` (uptime nanoseconds on the clock) came first.
    bool waitUntil(uint64_t deadline);
    bool waitFor(std::chrono::nanoseconds timeout);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace norvel2
