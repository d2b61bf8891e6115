#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2Platform/Automation/Automation.h"
#include "Norvel2System/Paste/ClipboardTransaction.h"
#include "Norvel2System/Paste/HostPasteService.h"
#include "Norvel2System/Paste/PasteContext.h"
#include "Norvel2System/Paste/PasteKeystrokes.h"
#include "Norvel2System/Paste/PasteLoop.h"
#include "Norvel2System/Paste/PasteTypes.h"
#include "Norvel2System/Paste/VerificationWatches.h"
#include "Norvel2System/SystemMessageSink.h"
#include "Norvel2System/Targets/TargetRegistry.h"

namespace norvel2 {

// What the paste pipeline needs beyond the registry's desktop (applications,
// accessibility, keyboard): the automation scripts of the scripted paste, and
// where the "PASTE_AX" line goes (standard error when empty).
struct PasteDesktop {
    std::shared_ptr<Automation> automation;
    std::function<void(std::string_view)> diagnostic = {};
};

// The system helper's one entry point for putting dictated text into another
// application. Admits pastes one at a time, runs each as a PasteAttempt on the
// main thread, cancels, releases a session's pastes and targets, copies plain
// text, and shuts down cleanly. Threads: `reserve` and `markCancelled` on the
// input reader thread; everything else on the main thread. The table lock
// guards the table and the `finished`/`released` flags; it is never held while
// calling out. Waits run the main loop in slices of at most 5 ms, so main-
// thread requests arrive during a paste: a "ReleaseTarget" then keeps the
// running operation until its attempt has ended, and a paste that would start
// inside another one waits for it.
class PasteService final : public HostPasteService, public std::enable_shared_from_this<PasteService> {
public:
    static constexpr size_t kMaxOperations = 64;

    // Reports leave through `sink` while it exists.
    PasteService(std::shared_ptr<TargetRegistry> registry, std::weak_ptr<SystemMessageSink> sink,
                 std::shared_ptr<ClipboardTransaction> clipboard, PasteDesktop desktop, PasteLoop loop);
    ~PasteService() override;

    // Reader thread. False: refused ("PASTE_BUSY").
    bool reserve(const std::string& pasteID, const std::string& sessionID) override;
    // Reader thread.
    void markCancelled(const std::string& pasteID) override;

    void cancel(const std::string& pasteID) override;
    // Runs the paste to its end; results leave through the sink.
    void paste(const PasteRequest& request) override;
    void release(const std::string& sessionID) override;
    void close() override;
    void seal() override;
    // Throws ClipboardError.
    void copy(const std::string& text) override;

    // For tests and the host's state: how many operations the table holds, and whether a
    // paste's verification still runs.
    size_t pendingCount() const;
    bool hasWatch(const std::string& pasteID) const { return watches_.has(pasteID); }

private:
    std::shared_ptr<PasteOperation> find(const std::string& pasteID) const;
    void removeIfDone(const std::shared_ptr<PasteOperation>& operation);
    // Under the table lock.
    void markFinished(PasteOperation& operation);
    PasteContext contextFor(const PasteRequest& request, const std::shared_ptr<PasteOperation>& operation);
    void scheduleReturn(const std::shared_ptr<PasteOperation>& operation, const CapturedTarget& target,
                        const std::optional<RunningApplication>& previous, bool routed);

    std::shared_ptr<TargetRegistry> registry_;
    std::shared_ptr<ClipboardTransaction> clipboard_;
    std::weak_ptr<SystemMessageSink> sink_;
    PasteDesktop desktop_;
    PasteLoop loop_;
    PasteKeystrokes keystrokes_;
    VerificationWatches watches_;
    std::optional<std::string> clipboardPasteID_;
    bool attemptRunning_ = false;
    std::atomic<bool> sealed_{false};
    std::deque<PasteRequest> deferred_;

    mutable std::mutex tableMutex_;
    std::map<std::string, std::shared_ptr<PasteOperation>> pending_;
};

}  // namespace norvel2
