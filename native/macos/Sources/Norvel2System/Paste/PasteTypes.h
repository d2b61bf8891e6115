#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Norvel2Contract/MessageType.h"
#include "Norvel2Contract/Schema.h"
#include "Norvel2Platform/Dispatch/OneShotTimer.h"
#include "Norvel2System/Paste/PasteRequest.h"

namespace norvel2 {

// How a paste piece hands a message to the service, which sends every one of them out at one
// place.
using PasteReport = std::function<void(MessageType type, const Schema& payload)>;

// One admitted paste, shared by the service's table, the running attempt and the return timer.
// `cancelled` has its own lock (the reader thread sets it while the main thread polls it);
// `finished` and `released` are guarded by the service's table lock; the rest is main-thread only.
class PasteOperation {
public:
    PasteOperation(std::string id, std::string sessionID) : id(std::move(id)), sessionID(std::move(sessionID)) {}

    const std::string id;
    const std::string sessionID;

    bool cancelled() const {
        std::lock_guard<std::mutex> guard(cancelMutex_);
        return cancelled_;
    }
    void markCancelled() {
        std::lock_guard<std::mutex> guard(cancelMutex_);
        cancelled_ = true;
    }

    bool injected = false;                      // main thread
    bool running = false;                       // main thread: its attempt is on the stack
    std::unique_ptr<OneShotTimer> returnTimer;  // main thread
    bool finished = false;                      // table lock
    bool released = false;                      // table lock

private:
    mutable std::mutex cancelMutex_;
    bool cancelled_ = false;
};

// A step of typed text: a run of text, or one Tab press.
struct TypingStep {
    enum class Kind { text, tab };
    Kind kind;
    std::string text;

    static TypingStep typed(std::string t) { return {Kind::text, std::move(t)}; }
    static TypingStep tab() { return {Kind::tab, {}}; }
    bool operator==(const TypingStep&) const = default;
};

inline constexpr const char* kTabMarker = "{{TAB}}";

// The text split at its Tab markers; none when it holds no marker.
std::optional<std::vector<TypingStep>> typingSteps(const std::string& text);

}  // namespace norvel2
