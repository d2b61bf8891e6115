/*
 * Maps a helper's local uptime into the main process's clock through an anchor pair, and maps
 * back. The forward map refuses any result that overflows or exceeds the wire's largest time; the
 * reverse map holds its result at 0 or at the 64-bit maximum.
 */
#include "Norvel2Platform/Dispatch/ClockAnchor.h"

#include <limits>

namespace norvel2 {

std::optional<uint64_t> mainClockTime(uint64_t anchorMain, uint64_t anchorPeer, uint64_t now) {
    uint64_t value = 0;
    if (now >= anchorPeer) {
        const uint64_t elapsed = now - anchorPeer;
        // For example, main 100, peer 40 and now 70 give elapsed 30 and value 130.
        if (elapsed > std::numeric_limits<uint64_t>::max() - anchorMain) return std::nullopt;
        value = anchorMain + elapsed;
    } else {
        const uint64_t behind = anchorPeer - now;
        // `now` lies before the anchor by more than `anchorMain`, so the result would fall below
        // zero.
        if (behind > anchorMain) return std::nullopt;
        value = anchorMain - behind;
    }
    if (value > largestWireTime) return std::nullopt;
    return value;
}

uint64_t ClockAnchor::uptime(uint64_t mainTime) const {
    constexpr uint64_t largest = std::numeric_limits<uint64_t>::max();
    if (mainTime >= main) {
        const uint64_t ahead = mainTime - main;
        return peer > largest - ahead ? largest : peer + ahead;
    }
    const uint64_t behind = main - mainTime;
    // For example, main 100 and peer 40: main time 130 gives 70, and main time 10 gives 0 because
    // it is 90 behind.
    return behind > peer ? 0 : peer - behind;
}

}  // namespace norvel2
