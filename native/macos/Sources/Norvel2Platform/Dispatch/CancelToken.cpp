/*
 * Cancelling requests the stop first, so lock-free pollers see it, and only then empties the
 * handler slot under the lock.
 */
#include "Norvel2Platform/Dispatch/CancelToken.h"

#include <utility>

namespace norvel2 {

CancelToken::CancelToken() = default;

void CancelToken::cancel() {
    source_.request_stop();  // stop callbacks run here, outside the lock
    Handler taken;
    {
        std::lock_guard lock(mutex_);
        handlerCancelled_ = true;
        taken = std::exchange(handler_, nullptr);
    }
    if (taken) taken();
}

void CancelToken::onCancel(Handler handler) {
    Handler toRun;
    {
        std::lock_guard lock(mutex_);
        handler_ = handler;
        // The handler was copied into the slot, so it stays stored while this copy runs.
        if (handlerCancelled_ && handler_) toRun = std::move(handler);
    }
    if (toRun) toRun();
}

}  // namespace norvel2
