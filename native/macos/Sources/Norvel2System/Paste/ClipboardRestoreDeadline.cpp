#include "Norvel2System/Paste/ClipboardRestoreDeadline.h"

namespace norvel2 {

namespace {
// A gap this long between ticks means the main thread was blocked, not that time was given.
constexpr double kStallSeconds = 0.25;
constexpr double kHardCapSeconds = 10.0;
}  // namespace

bool ClipboardRestoreDeadline::advance(double now) {
    if (now - previousTickAt >= kStallSeconds) windowStartedAt = now;
    previousTickAt = now;
    return now - windowStartedAt >= maxDelay || now - startedAt >= maxDelay + kHardCapSeconds;
}

}  // namespace norvel2
