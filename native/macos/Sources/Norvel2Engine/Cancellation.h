#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <stop_token>

namespace norvel2 {

// Thrown by engine work that stopped because its transcription (or text task) was cancelled.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// Per-transcription cancel token, shared (std::shared_ptr) between the inference service
// and the engine that runs the transcription. Safe from any thread, and lock-free, so
// whisper.cpp's compute threads may poll it as often as they like.
//
// The one way cancellation reaches engine work: code that polls asks cancelled() or the
// stopToken(); code that waits (a std::condition_variable_any, a library's abort callback, a
// load of its own) takes the stopToken() as it is. Nothing registers and clears actions on the
// token for the length of a call. A std::stop_callback on the token runs on the thread that
// calls cancel(), which may hold the service's state lock: it only signals (wakes a wait,
// requests another stop) and never takes an engine's lock.
class Cancellation {
public:
    // Out of line: GCC 12, inlining std::stop_source's constructor into a caller that keeps the
    // token on its stack, takes the source's own address, which that constructor passes along
    // unread, for a read of uninitialised memory.
    Cancellation();
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    // Marks the token cancelled for good; later calls change nothing.
    void cancel() { source_.request_stop(); }

    bool cancelled() const { return source_.stop_requested(); }

    // Stopped exactly when cancelled() is true.
    std::stop_token stopToken() const { return source_.get_token(); }

    // Writes "INFERENCE_DECODER_PROGRESS" at most once per token.
    void reportDecoderProgress();

private:
    std::stop_source source_;
    std::atomic<bool> decoderProgressReported_{false};
};

// The stop token of a call's cancellation; a call without one gets a token that never stops.
inline std::stop_token stopTokenOf(const std::shared_ptr<Cancellation>& cancellation) {
    return cancellation ? cancellation->stopToken() : std::stop_token{};
}

}  // namespace norvel2
