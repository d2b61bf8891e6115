#pragma once

#include <exception>
#include <functional>
#include <mutex>

namespace norvel2 {

// Thrown by engine work that stopped because its transcription (or text task) was cancelled.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// Per-transcription cancel token, shared (std::shared_ptr) between the inference service
// and the engine that runs the transcription. Safe from any thread.
//
// The cancel action always runs outside the token's lock, on the thread that calls cancel()
// or onCancel(). The service cancels while holding its own state lock, so an action must
// only signal (set a flag, request a stop, abort a decode) and never take an engine's lock.
// An action may run more than once.
class Cancellation {
public:
    using Action = std::function<void()>;

    Cancellation() = default;
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    // Marks the token cancelled and runs the current action; every call runs it again.
    void cancel();

    // Replaces the action (an empty action clears it). When the token is already cancelled
    // the new action runs at once.
    void onCancel(Action action);

    bool cancelled() const;

    // Writes "INFERENCE_DECODER_PROGRESS" at most once per token.
    void reportDecoderProgress();

private:
    mutable std::mutex lock_;
    bool value_ = false;
    Action action_;
    bool decoderProgressReported_ = false;
};

}  // namespace norvel2
