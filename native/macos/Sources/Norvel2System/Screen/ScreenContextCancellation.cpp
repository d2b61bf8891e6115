#include "Norvel2System/Screen/ScreenContextCancellation.h"

#include <utility>

namespace norvel2 {

void ScreenContextCancellation::cancel() {
    Handler taken;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        taken = std::exchange(handler_, nullptr);
    }
    if (taken) taken();
}

void ScreenContextCancellation::onCancel(Handler handler) {
    bool runNow = false;
    Handler toRun;
    {
        std::lock_guard lock(mutex_);
        handler_ = handler;
        runNow = cancelled_ && handler_;
        if (runNow) toRun = std::move(handler);
    }
    if (runNow) toRun();
}

bool ScreenContextCancellation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

}  // namespace norvel2
