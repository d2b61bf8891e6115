#pragma once

#include <chrono>
#include <memory>

#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

namespace norvel2::test {

// Lets the simulated desktop's latencies pass by themselves on its manual clock: whenever a
// call waits in SimulatedDesktop::elapse, the clock moves on by as much as that wait asks for,
// on the waiting thread, as if the simulated application had taken that long. A story told on
// one thread then needs no one to move the clock and keeps its times exact; calls on several
// threads at once each move the clock on by their own waits, so short latencies add up rather
// than overlap. Rows about how such a wait counts time (a stop, say) move the clock themselves
// instead. `clock` is the desktop's; keep the object while the story runs.
class LatenciesPassAtOnce {
public:
    LatenciesPassAtOnce(SimulatedDesktop& desktop, std::shared_ptr<ManualClock> clock)
        : token_(desktop.observeElapse(
              [clock = std::move(clock)](std::chrono::nanoseconds ahead) { clock->advance(ahead); })) {}

private:
    std::shared_ptr<void> token_;
};

}  // namespace norvel2::test
