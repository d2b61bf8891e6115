/*
 * Converts helper uptimes into the main process's clock with overflow-checked arithmetic, and
 * reads an anchor pair out of a "ClockSyncApply" payload.
 */
#include "Norvel2Host/ClockAnchor.h"

#include <limits>

#include "Norvel2Host/DecimalArguments.h"

namespace norvel2 {

std::optional<uint64_t> mainClockTime(uint64_t anchorMain, uint64_t anchorPeer, uint64_t now) {
    constexpr uint64_t largestWireTime = 9'999'999'999'999'999'999ULL;  // 19 digits
    uint64_t value = 0;
    if (now >= anchorPeer) {
        const uint64_t elapsed = now - anchorPeer;
        // Example: main 1000, peer 400, now 500 gives 1100; an elapsed time that would carry past
        // 64 bits gives none instead.
        if (elapsed > std::numeric_limits<uint64_t>::max() - anchorMain) return std::nullopt;
        value = anchorMain + elapsed;
    } else {
        // A `now` before the anchor's peer time is counted backwards. Example: main 100, peer 500,
        // now 300 gives behind 200, which is more than 100, so none.
        const uint64_t behind = anchorPeer - now;
        if (behind > anchorMain) return std::nullopt;
        value = anchorMain - behind;
    }
    // Fits in 64 bits but has more than the 19 digits a wire field allows.
    if (value > largestWireTime) return std::nullopt;
    return value;
}

std::optional<ClockAnchor> ClockAnchor::fromPayload(const Schema& payload) {
    if (!payload.mainNS || !payload.peerNS) return std::nullopt;
    const auto main = parseUnsignedDecimal64(*payload.mainNS);
    const auto peer = parseUnsignedDecimal64(*payload.peerNS);
    if (!main || !peer) return std::nullopt;
    return ClockAnchor{*main, *peer};
}

}  // namespace norvel2
