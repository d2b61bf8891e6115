#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <stop_token>

#include "Norvel2Platform/Dispatch/CancelToken.h"

namespace norvel2 {

// Thrown by engine work that stopped because its transcription (or text task) was cancelled.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// Per-transcription cancel token, shared (std::shared_ptr) between the inference service
// and the engine that runs the transcription; the thread and lock rules are CancelToken's.
//
// The one way cancellation reaches engine work: code that polls asks isCancelled() or the
// stopToken(); code that waits takes the stopToken() as it is. Nothing registers and clears
// actions on the token for the length of a call.
class Cancellation final : public CancelToken {
public:
    // Writes "INFERENCE_DECODER_PROGRESS" at most once per token.
    void reportDecoderProgress();

private:
    std::atomic<bool> decoderProgressReported_{false};
};

// The stop token of a call's cancellation; a call without one gets a token that never stops.
inline std::stop_token stopTokenOf(const std::shared_ptr<Cancellation>& cancellation) {
    return cancellation ? cancellation->stopToken() : std::stop_token{};
}

}  // namespace norvel2
