#pragma once

// The cancel token of one context request: screen text, screenshot or name extraction.
// Thread-safe. The lock guards only the flag and the handler slot; a handler always runs
// after the lock is released, on the thread that cancels (or that registers it late).

#include <functional>
#include <memory>
#include <mutex>

namespace norvel2 {

class ScreenContextCancellation {
public:
    using Handler = std::function<void()>;

    static std::shared_ptr<ScreenContextCancellation> make() { return std::make_shared<ScreenContextCancellation>(); }

    // Cancels for good and runs the stored handler once; a second call runs nothing.
    void cancel();
    // Replaces the stored handler (the old one is dropped, not run). When the token is
    // already cancelled a present handler runs at once, and stays stored. Empty clears it.
    void onCancel(Handler handler);
    bool isCancelled() const;

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    Handler handler_;
};

}  // namespace norvel2
