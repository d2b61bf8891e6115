#pragma once

// The main process's clock as seen from a helper. The helper tells the main process its
// uptime; the main process sends back a pair (main, peer) of times that belong together, and
// from then on a local uptime `now` reads as main + (now - peer) in the main process's clock.
// Every owner (the inference service, the hotkey tap, the capture engine) keeps its own
// anchor and guards it with its own lock.

#include <cstdint>
#include <optional>

namespace norvel2 {

// The largest time the wire's decimal strings (at most 19 digits) can carry.
inline constexpr uint64_t largestWireTime = 9'999'999'999'999'999'999ULL;

// A local uptime in the main process's clock, main + (now - peer), or none when the result
// does not fit in 64 bits or needs more than the 19 digits a wire time may have. A time that
// cannot be converted is not reported at all.
std::optional<uint64_t> mainClockTime(uint64_t anchorMain, uint64_t anchorPeer, uint64_t now);

struct ClockAnchor {
    uint64_t main = 0;
    uint64_t peer = 0;

    std::optional<uint64_t> mainTime(uint64_t now) const { return mainClockTime(main, peer, now); }
    // The local uptime of a main-clock time, held at 0 and at the largest uptime rather than
    // wrapping around.
    uint64_t uptime(uint64_t mainTime) const;

    bool operator==(const ClockAnchor&) const = default;
};

}  // namespace norvel2
