#pragma once

namespace norvel2 {

// When to give the user's clipboard back if the target never reads the text: after `maxDelay`
// seconds of responsive main-thread time since arming, at the latest `maxDelay` + 10 s.
struct ClipboardRestoreDeadline {
    double startedAt;
    double maxDelay;
    double windowStartedAt;
    double previousTickAt;

    ClipboardRestoreDeadline(double startedAt, double maxDelay)
        : startedAt(startedAt), maxDelay(maxDelay), windowStartedAt(startedAt), previousTickAt(startedAt) {}

    // One tick of the fallback timer; true: restore now.
    bool advance(double now);
};

}  // namespace norvel2
