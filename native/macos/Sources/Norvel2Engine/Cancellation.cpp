#include "Norvel2Engine/Cancellation.h"

#include "Norvel2Platform/Diagnostics/Diagnostics.h"

#include <utility>

namespace norvel2 {

void Cancellation::cancel() {
    Action action;
    {
        std::lock_guard guard(lock_);
        value_ = true;
        action = action_;
    }
    if (action) action();
}

void Cancellation::onCancel(Action action) {
    bool alreadyCancelled;
    {
        std::lock_guard guard(lock_);
        action_ = action;
        alreadyCancelled = value_;
    }
    if (alreadyCancelled && action) action();
}

bool Cancellation::cancelled() const {
    std::lock_guard guard(lock_);
    return value_;
}

void Cancellation::reportDecoderProgress() {
    {
        std::lock_guard guard(lock_);
        if (decoderProgressReported_) return;
        decoderProgressReported_ = true;
    }
    writeDiagnosticLine("INFERENCE_DECODER_PROGRESS");
}

}  // namespace norvel2
