/*
 * Keeps a budget of running time, `left_`, and charges it with the gap since the previous look at
 * the clock. A gap of `stall` or more is treated as time the process was not running. spent()
 * charges such a gap as a single slice, while spentInOnePiece() refills the whole bound.
 */
#include "Norvel2Platform/Dispatch/RunningTimeBound.h"

#include <algorithm>

namespace norvel2 {

namespace {
uint64_t count(std::chrono::nanoseconds duration) {
    // Negative durations count as zero, so a zero or negative bound is spent at the first look.
    return duration.count() > 0 ? static_cast<uint64_t>(duration.count()) : 0;
}
}  // namespace

RunningTimeBound::RunningTimeBound(const Clock& clock, std::chrono::nanoseconds bound)
    : clock_(clock), bound_(count(bound)), left_(bound_), lastLook_(clock.uptimeNanoseconds()) {}

void RunningTimeBound::restart() {
    left_ = bound_;
    lastLook_ = clock_.uptimeNanoseconds();
}

uint64_t RunningTimeBound::look() {
    const uint64_t now = clock_.uptimeNanoseconds();
    const uint64_t gap = now > lastLook_ ? now - lastLook_ : 0;
    // A clock that went back gives a gap of 0, and later gaps are measured from the furthest time
    // seen.
    lastLook_ = std::max(lastLook_, now);
    return gap;
}

bool RunningTimeBound::spent() {
    const uint64_t gap = look();
    // With 1000 ms left, a 30 ms gap leaves 970 ms; a 400 ms gap is a stall and takes only 50 ms,
    // leaving 920 ms.
    left_ -= std::min(left_, gap >= count(stall) ? count(slice) : gap);
    return left_ == 0;
}

bool RunningTimeBound::spentInOnePiece() {
    const uint64_t gap = look();
    // With 1000 ms bound and 120 ms left, a 400 ms stall restores 1000 ms, while a 30 ms gap
    // leaves 90 ms.
    left_ = gap >= count(stall) ? bound_ : left_ - std::min(left_, gap);
    return left_ == 0;
}

uint64_t RunningTimeBound::nextLook() const { return deadlineAfter(clock_, untilNextLook()); }

std::chrono::nanoseconds RunningTimeBound::untilNextLook() const {
    // The waiter looks again within one slice, or sooner when less remains: with 20 ms left it
    // sleeps 20 ms.
    return std::chrono::nanoseconds(static_cast<int64_t>(std::min(left_, count(slice))));
}

}  // namespace norvel2
