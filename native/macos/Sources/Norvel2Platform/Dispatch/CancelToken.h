#pragma once

// A cancel token shared between whoever cancels and the work that stops: it goes once from
// not cancelled to cancelled and stays so. Safe from any thread, also at the same time.
//
// Polling takes no lock (`isCancelled`, the `stopToken`), so a library's compute threads may
// ask as often as they like; code that waits (a std::condition_variable_any, a library's abort
// hook) takes the `stopToken` as it is. A std::stop_callback on the token runs on the thread
// that calls `cancel()`, which may hold its owner's state lock: it only signals (wakes a wait,
// requests another stop) and never takes another object's lock.
//
// One replaceable handler (`onCancel`) runs on the thread that cancels, or at once on the thread
// that sets it when the token is cancelled already. The token's lock guards only the handler
// slot; no handler and no stop callback ever runs under it.

#include <functional>
#include <mutex>
#include <stop_token>

namespace norvel2 {

class CancelToken {
public:
    using Handler = std::function<void()>;

    // Out of line: GCC 12, inlining std::stop_source's constructor into a caller that keeps the
    // token on its stack, takes the source's own address, which that constructor passes along
    // unread, for a read of uninitialised memory.
    CancelToken();
    virtual ~CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Cancels for good and runs the stored handler, taking it out of its slot: a second call
    // runs nothing.
    void cancel();
    // Replaces the stored handler (the old one is dropped, not run). When the token is already
    // cancelled a present handler runs at once, and stays stored. Empty clears it.
    void onCancel(Handler handler);

    bool isCancelled() const { return source_.stop_requested(); }
    // Stopped exactly when isCancelled() is true.
    std::stop_token stopToken() const { return source_.get_token(); }

private:
    std::stop_source source_;
    std::mutex mutex_;
    bool handlerCancelled_ = false;  // the handler slot's view: set under the lock by cancel()
    Handler handler_;
};

}  // namespace norvel2
