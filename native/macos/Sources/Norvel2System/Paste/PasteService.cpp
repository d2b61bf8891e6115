/*
 * Admits, runs and retires pastes on the main thread. A table of PasteOperation entries guarded by
 * tableMutex_ admits one unfinished paste at a time. reserve adds an entry, and paste runs a
 * PasteAttempt synchronously with a context bound to that entry; markFinished then frees
 * admission. removeIfDone erases an entry only once it is released, has no return timer and is not
 * running. cancel, release and the return timer each end in that removal check or erase directly,
 * so whichever clears the last condition drops the entry. Requests that arrive during an attempt's
 * waits are deferred and queued on the loop once it ends.
 */
#include "Norvel2System/Paste/PasteService.h"

#include <chrono>
#include <vector>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2System/Paste/PasteAttempt.h"

namespace norvel2 {

using namespace std::chrono_literals;

namespace {
// The delay before a routed paste brings the previous application back.
constexpr auto kReturnDelay = 150ms;
}  // namespace

PasteService::PasteService(std::shared_ptr<TargetRegistry> registry, std::weak_ptr<SystemMessageSink> sink,
                           std::shared_ptr<ClipboardTransaction> clipboard, PasteDesktop desktop, PasteLoop loop)
    : registry_(std::move(registry)),
      clipboard_(std::move(clipboard)),
      sink_(std::move(sink)),
      desktop_(std::move(desktop)),
      loop_(loop),
      keystrokes_(registry_, loop_),
      // The watches are a member: none reports once the service is gone.
      watches_(registry_->platform(), loop_,
               [this](MessageType type, const Schema& payload) { sendThrough(sink_, type, payload); }) {}

PasteService::~PasteService() = default;

bool PasteService::reserve(const std::string& pasteID, const std::string& sessionID) {
    std::lock_guard<std::mutex> guard(tableMutex_);
    // Refuses a duplicate id or a full table. Finished entries that are not yet removed still
    // count toward kMaxOperations.
    if (pending_.count(pasteID) > 0 || pending_.size() >= kMaxOperations) return false;
    for (const auto& [id, operation] : pending_) {
        if (!operation->finished) return false;  // one paste in flight, from admission to its report
    }
    pending_.emplace(pasteID, std::make_shared<PasteOperation>(pasteID, sessionID));
    return true;
}

void PasteService::markCancelled(const std::string& pasteID) {
    std::lock_guard<std::mutex> guard(tableMutex_);
    auto it = pending_.find(pasteID);
    if (it != pending_.end()) it->second->cancellation.cancel();
}

std::shared_ptr<PasteOperation> PasteService::find(const std::string& pasteID) const {
    std::lock_guard<std::mutex> guard(tableMutex_);
    auto it = pending_.find(pasteID);
    return it == pending_.end() ? nullptr : it->second;
}

size_t PasteService::pendingCount() const {
    std::lock_guard<std::mutex> guard(tableMutex_);
    return pending_.size();
}

void PasteService::markFinished(PasteOperation& operation) {
    std::lock_guard<std::mutex> guard(tableMutex_);
    operation.finished = true;
}

void PasteService::removeIfDone(const std::shared_ptr<PasteOperation>& operation) {
    std::lock_guard<std::mutex> guard(tableMutex_);
    // The entry is kept until all three hold: released (set by release), no return timer (cleared
    // by the timer or cancel), and not running (cleared by Done).
    if (!operation->released || operation->returnTimer || operation->running) return;
    auto it = pending_.find(operation->id);
    // Compares the pointer, so an entry reserved later under the same id is left alone.
    if (it != pending_.end() && it->second == operation) pending_.erase(it);
}

void PasteService::cancel(const std::string& pasteID) {
    auto operation = find(pasteID);
    if (!operation) return;
    operation->cancellation.cancel();
    // Dropping the timer cancels it, so the previous application is not brought back.
    operation->returnTimer.reset();
    // Before any key stroke could use the dictated text, the user's clipboard
    // comes back at once.
    if (clipboardPasteID_ == pasteID && !operation->injected) clipboard_->restore();
    removeIfDone(operation);
}

void PasteService::paste(const PasteRequest& request) {
    // Once the end has begun, a paste would take over the user's items that the give-back is
    // about to write back; it sends nothing, as the output is closed by then.
    if (sealed_.load()) return;
    auto operation = find(request.pasteID);
    // Only a reserved paste from the same session runs; an unknown id or a session mismatch is
    // ignored.
    if (!operation || operation->sessionID != request.sessionID) return;
    if (operation->running) return;
    {
        std::lock_guard<std::mutex> guard(tableMutex_);
        if (operation->finished) return;
    }
    // attemptRunning_ can only be set here when this call comes from a slice inside a running
    // attempt.
    if (attemptRunning_) {
        // Reached from a wait of a running attempt: this paste starts once that one
        // has ended.
        deferred_.push_back(request);
        return;
    }
    // Verification watches still active are stopped before a new attempt starts.
    watches_.stopAll();
    attemptRunning_ = true;
    operation->running = true;
    // Done's destructor runs on every exit from run, including an exception. It clears running and
    // attemptRunning_ and then tries removal.
    struct Done {
        PasteService& service;
        std::shared_ptr<PasteOperation> operation;
        ~Done() {
            operation->running = false;
            service.attemptRunning_ = false;
            service.removeIfDone(operation);
        }
    };
    {
        Done done{*this, operation};
        PasteAttempt(contextFor(request, operation), request, operation, loop_.now()).run();
    }
    // Each deferred request is posted to the loop instead of running inside this frame. It holds
    // only a weak pointer, so it is dropped if the service is gone.
    while (!deferred_.empty()) {
        PasteRequest next = std::move(deferred_.front());
        deferred_.pop_front();
        std::weak_ptr<PasteService> weakSelf = weak_from_this();
        loop_.loop.async([weakSelf, next] {
            if (auto self = weakSelf.lock()) self->paste(next);
        });
    }
}

void PasteService::release(const std::string& sessionID) {
    {
        std::lock_guard<std::mutex> guard(tableMutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            auto& operation = it->second;
            if (operation->sessionID != sessionID) {
                ++it;
                continue;
            }
            // Every entry of the session is marked released; those neither running nor awaiting a
            // return are erased at once.
            operation->released = true;
            // A running attempt keeps its operation until it ends, so no second paste
            // is admitted into the middle of it; a pending return timer removes it
            // when it fires.
            if (operation->returnTimer || operation->running) {
                ++it;
            } else {
                it = pending_.erase(it);
            }
        }
    }
    // The registry's release happens after the table lock is dropped.
    registry_->release(sessionID);
}

void PasteService::seal() {
    sealed_.store(true);
    clipboard_->seal();
}

void PasteService::close() {
    seal();
    // Entries are copied out under the lock and cancelled after it is dropped: cancel locks
    // tableMutex_ again through find and removeIfDone, and std::mutex is not recursive.
    std::vector<std::shared_ptr<PasteOperation>> snapshot;
    {
        std::lock_guard<std::mutex> guard(tableMutex_);
        for (const auto& [id, operation] : pending_) snapshot.push_back(operation);
    }
    for (const auto& operation : snapshot) {
        operation->cancellation.cancel();
        cancel(operation->id);
    }
    watches_.stopAll();
    clipboard_->finishRead();
}

void PasteService::copy(const std::string& text) {
    clipboard_->copy(text);
    // A user copy replaces the lent text, so a later cancel must not restore over it.
    clipboardPasteID_.reset();
}

PasteContext PasteService::contextFor(const PasteRequest& request, const std::shared_ptr<PasteOperation>& operation) {
    // The attempt runs on this service's stack frame (`paste`), so `this` and the operation
    // outlive every call of these functions.
    const TargetPlatform& platform = registry_->platform();
    std::function<void(std::string_view)> diagnostic = desktop_.diagnostic;
    // Without a desktop diagnostic, lines go to the default diagnostics writer.
    if (!diagnostic) diagnostic = [](std::string_view line) { writeDiagnosticLine(line); };
    return PasteContext{
        *registry_,
        *clipboard_,
        *platform.applications,
        *platform.accessibility,
        *desktop_.automation,
        loop_,
        keystrokes_,
        clipboardPasteID_,
        [this, requestID = request.requestID](MessageType type, const Schema& payload) {
            // Every report carries the id of the request that started this paste.
            sendThrough(sink_, type, payload, requestID);
        },
        [this, operation] { markFinished(*operation); },
        [this, pasteID = request.pasteID](const CapturedTarget& target, const std::string& text) {
            // Watches are tagged with the paste id, so their reports name this paste.
            watches_.start(target, text, pasteID);
        },
        [this, operation](const CapturedTarget& target, const std::optional<RunningApplication>& previous,
                          bool routed) { scheduleReturn(operation, target, previous, routed); },
        std::move(diagnostic),
    };
}

void PasteService::scheduleReturn(const std::shared_ptr<PasteOperation>& operation, const CapturedTarget& target,
                                  const std::optional<RunningApplication>& previous, bool routed) {
    // Only a routed paste with a known previous application gets a return.
    if (!routed || !previous) return;
    const auto previousIdentity =
        TargetIdentity::running(*registry_->platform().applications, previous->processIdentifier);
    // An application whose identity cannot be read now is not brought back.
    if (!previousIdentity) return;
    std::weak_ptr<PasteService> weakSelf = weak_from_this();
    std::weak_ptr<PasteOperation> weakOperation = operation;
    const RunningApplication app = *previous;
    const TargetIdentity identity = *previousIdentity;
    const pid_t targetPID = target.identity.pid;
    // Any earlier return timer for this paste is dropped before the new one is made.
    operation->returnTimer.reset();
    // The timer holds weak pointers and copies, so it does nothing once the service or the
    // operation is gone.
    operation->returnTimer = loop_.once(kReturnDelay, [weakSelf, weakOperation, app, identity, targetPID] {
        auto self = weakSelf.lock();
        auto op = weakOperation.lock();
        if (!self || !op) return;
        Applications& applications = *self->registry_->platform().applications;
        const auto current = TargetIdentity::running(applications, app.processIdentifier);
        const auto front = applications.frontmostApplication();
        // The previous app is activated only if the paste was not cancelled, the pid still has the
        // same identity, and the target is still in front. A user who has switched elsewhere is
        // not pulled back.
        if (!op->cancellation.isCancelled() && current && *current == identity && front &&
            front->processIdentifier == targetPID) {
            applications.activate(app.processIdentifier);
        }
        // Clearing the timer lets removeIfDone erase an entry whose session was released
        // meanwhile.
        op->returnTimer.reset();
        self->removeIfDone(op);
    });
}

}  // namespace norvel2
