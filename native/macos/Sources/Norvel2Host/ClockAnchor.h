#pragma once

// The main process's clock as seen from a helper. "ClockSync" gives the main process the
// helper's uptime; "ClockSyncApply" sends back a pair (main, peer) of times that belong
// together, and from then on a local uptime `now` reads as main + (now - peer) in the main
// process's clock. Every owner (the inference service, the hotkey tap, the capture engine)
// keeps its own anchor and guards it with its own lock.

#include <cstdint>
#include <optional>

#include "Norvel2Contract/Schema.h"

namespace norvel2 {

// A local uptime in the main process's clock, main + (now - peer), or none when the result
// does not fit in 64 bits or needs more than the 19 digits a wire time may have. A time that
// cannot be converted is not reported at all.
std::optional<uint64_t> mainClockTime(uint64_t anchorMain, uint64_t anchorPeer, uint64_t now);

struct ClockAnchor {
    uint64_t main = 0;
    uint64_t peer = 0;

    // The anchor a "ClockSyncApply" carries; none when "mainNs" or "peerNs" is missing or is
    // not an unsigned decimal.
    static std::optional<ClockAnchor> fromPayload(const Schema& payload);

    std::optional<uint64_t> mainTime(uint64_t now) const { return mainClockTime(main, peer, now); }

    bool operator==(const ClockAnchor&) const = default;
};

}  // namespace norvel2
