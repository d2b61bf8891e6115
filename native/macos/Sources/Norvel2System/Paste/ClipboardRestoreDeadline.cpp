/*
 * Decides on each fallback tick whether to give the clipboard back. It does so once the
 * running-time window has been spent in one piece, or once the clock passes the hard cap, fixed at
 * construction as `maxDelay` plus 10 s.
 */
#include "Norvel2System/Paste/ClipboardRestoreDeadline.h"

namespace norvel2 {

namespace {
constexpr auto kHardCap = std::chrono::seconds(10);
}  // namespace

ClipboardRestoreDeadline::ClipboardRestoreDeadline(const Clock& clock, std::chrono::nanoseconds maxDelay)
    : clock_(clock), latest_(deadlineAfter(clock, maxDelay + kHardCap)), window_(clock, maxDelay) {}

bool ClipboardRestoreDeadline::advance() {
    const bool windowSpent = window_.spentInOnePiece();
    return windowSpent || clock_.uptimeNanoseconds() >= latest_;
}

}  // namespace norvel2
