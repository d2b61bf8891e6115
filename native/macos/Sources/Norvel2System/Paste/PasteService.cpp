#include "Norvel2System/Paste/PasteService.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <vector>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2System/Paste/FieldText.h"
#include "Norvel2System/Paste/PasteAttempt.h"

namespace norvel2 {

using namespace std::chrono_literals;

namespace {
constexpr auto kReturnDelay = 150ms;
constexpr uint64_t kVerificationNS = 1'000'000'000;
constexpr size_t kVerifiedCharacters = 200;

// The text's user-perceived characters, each as its UTF-16 units.
std::vector<std::u16string> characters(const std::string& text) {
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::vector<std::u16string> out;
    if (U_FAILURE(status) || !breaks) {
        for (int32_t i = 0; i < source.length(); i = source.moveIndex32(i, 1)) {
            const int32_t next = source.moveIndex32(i, 1);
            out.emplace_back(reinterpret_cast<const char16_t*>(source.getBuffer() + i), next - i);
        }
        return out;
    }
    breaks->setText(source);
    int32_t begin = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; begin = end, end = breaks->next()) {
        out.emplace_back(reinterpret_cast<const char16_t*>(source.getBuffer() + begin), end - begin);
    }
    return out;
}
}  // namespace

PasteService::PasteService(std::shared_ptr<TargetRegistry> registry, PasteEmit emit,
                           std::shared_ptr<ClipboardTransaction> clipboard, PasteDesktop desktop, PasteLoop loop)
    : registry_(std::move(registry)),
      clipboard_(std::move(clipboard)),
      emit_(std::move(emit)),
      desktop_(std::move(desktop)),
      loop_(loop) {}

PasteService::~PasteService() {
    for (auto& [id, watch] : watches_) watch->stop();
}

bool PasteService::reserve(const std::string& pasteID, const std::string& sessionID) {
    std::lock_guard<std::mutex> guard(tableMutex_);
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
    if (it != pending_.end()) it->second->markCancelled();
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
    if (!operation->released || operation->returnTimer || operation->running) return;
    auto it = pending_.find(operation->id);
    if (it != pending_.end() && it->second == operation) pending_.erase(it);
}

void PasteService::cancel(const std::string& pasteID) {
    auto operation = find(pasteID);
    if (!operation) return;
    operation->markCancelled();
    operation->returnTimer.reset();
    // Before any key stroke could use the dictated text, the user's clipboard
    // comes back at once.
    if (clipboardPasteID_ == pasteID && !operation->injected) clipboard_->restore();
    removeIfDone(operation);
}

void PasteService::paste(const PasteRequest& request) {
    auto operation = find(request.pasteID);
    if (!operation || operation->sessionID != request.sessionID) return;
    if (operation->running) return;
    {
        std::lock_guard<std::mutex> guard(tableMutex_);
        if (operation->finished) return;
    }
    if (attemptRunning_) {
        // Reached from a wait of a running attempt: this paste starts once that one
        // has ended.
        deferred_.push_back(request);
        return;
    }
    stopWatches();
    attemptRunning_ = true;
    operation->running = true;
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
        PasteAttempt(*this, request, operation, loop_.now()).run();
    }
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
    registry_->release(sessionID);
}

void PasteService::close() {
    std::vector<std::shared_ptr<PasteOperation>> snapshot;
    {
        std::lock_guard<std::mutex> guard(tableMutex_);
        for (const auto& [id, operation] : pending_) snapshot.push_back(operation);
    }
    for (const auto& operation : snapshot) {
        operation->markCancelled();
        cancel(operation->id);
    }
    stopWatches();
    clipboard_->finishRead();
}

void PasteService::copy(const std::string& text) {
    clipboard_->copy(text);
    clipboardPasteID_.reset();
}

void PasteService::stopWatches() {
    for (auto& [id, watch] : watches_) watch->stop();
    watches_.clear();
}

void PasteService::emit(const std::string& type, const nlohmann::json& payload,
                        const std::optional<std::string>& requestID) {
    if (emit_) emit_(type, payload, requestID);
}

void PasteService::diagnostic(std::string_view line) {
    if (desktop_.diagnostic) {
        desktop_.diagnostic(line);
    } else {
        writeDiagnosticLine(line);
    }
}

void PasteService::verify(const CapturedTarget& target, const std::string& text, const std::string& pasteID) {
    const std::string wanted = FieldText::prefix(FieldText::collapsed(text), kVerifiedCharacters);
    const uint64_t deadline = loop_.now() + kVerificationNS;
    auto platform = registry_->platform();
    const std::optional<AXElement> element = target.element;
    const TargetIdentity identity = target.identity;
    FieldWatch::Read read = [platform, element, identity]() -> FieldRead {
        if (!element) return FieldRead::unavailable();
        const auto current = TargetIdentity::running(*platform.applications, identity.pid);
        Accessibility* accessibility = platform.accessibility.get();
        if (!current || !(*current == identity)) return FieldRead::unavailable();
        const AXResult subrole = accessibility->copyAttributeValue(*element, ax::subrole);
        if (subrole.error == AXError::cannotComplete) return FieldRead::pending();
        if (!subrole.ok() && subrole.error != AXError::noValue && subrole.error != AXError::attributeUnsupported) {
            return FieldRead::unavailable();
        }
        if (subrole.text() && *subrole.text() == ax::secureTextField) return FieldRead::unavailable();
        const AXResult value = accessibility->copyAttributeValue(*element, ax::value);
        if (value.error == AXError::cannotComplete) return FieldRead::pending();
        if (!value.text()) return FieldRead::unavailable();
        return FieldRead::value(*value.text());
    };
    std::weak_ptr<PasteService> weakSelf = weak_from_this();
    PasteEmit emitCopy = emit_;
    FieldWatch::Report report = [weakSelf, emitCopy, pasteID](const std::string& result,
                                                              const std::optional<std::string>& reason) {
        if (auto self = weakSelf.lock()) self->watches_.erase(pasteID);
        nlohmann::json payload = {{"pasteId", pasteID}, {"result", result}};
        if (reason) payload["reason"] = *reason;
        if (emitCopy) emitCopy("DictatedTextVerification", payload, std::nullopt);
    };
    auto watch = std::make_shared<FieldWatch>(loop_.loop, std::move(read), wanted, deadline, std::move(report));
    watch->start();
    if (auto it = watches_.find(pasteID); it != watches_.end()) it->second->stop();
    watches_[pasteID] = watch;
}

bool PasteService::typeText(const std::string& text, PasteOperation& operation, const CapturedTarget& target) {
    Keyboard& keyboard = this->keyboard();
    auto source = keyboard.createEventSource(EventSourceState::hidSystem);
    if (!source) return false;
    for (const std::u16string& character : characters(text)) {
        loop_.runOnce();  // events queued meanwhile are handled between characters
        if (operation.cancelled() || registry_->blocked(target)) return false;
        const auto front = applications().frontmostApplication();
        if (!front || front->processIdentifier != target.identity.pid) return false;
        auto down = keyboard.createKeyboardEvent(*source, 0, true);
        auto up = keyboard.createKeyboardEvent(*source, 0, false);
        if (!down || !up) return false;
        down->unicode = character;
        up->unicode = character;
        postEvent(*down);
        postEvent(*up);
        operation.injected = true;
    }
    return true;
}

void PasteService::postEvent(const KeyboardEvent& event) {
    if (const auto pid = registry_->eventTargetPID()) {
        keyboard().postToPid(*pid, event);
    } else {
        keyboard().post(event);
    }
}

bool PasteService::key(uint16_t code, uint64_t flags) {
    Keyboard& keyboard = this->keyboard();
    auto source = keyboard.createEventSource(EventSourceState::hidSystem);
    if (!source) return false;
    auto down = keyboard.createKeyboardEvent(*source, code, true);
    auto up = keyboard.createKeyboardEvent(*source, code, false);
    if (!down || !up) return false;
    down->flags = flags;
    up->flags = flags;
    postEvent(*down);
    postEvent(*up);
    return true;
}

uint16_t PasteService::pasteKeyCode() {
    const Keyboard& keyboard = this->keyboard();
    const uint32_t commandHeld = (CarbonModifier::command >> 8) & 0xFF;
    for (const InputSource source : {InputSource::currentKeyboardLayout, InputSource::currentASCIICapable}) {
        const auto layout = keyboard.layoutData(source);
        if (!layout) continue;
        const uint32_t keyboardType = keyboard.keyboardType();
        for (uint16_t code = 0; code < 128; ++code) {
            uint32_t deadKeyState = 0;
            const KeyTranslation t = keyboard.translateKey(*layout, code, KeyAction::down, commandHeld, keyboardType,
                                                           keyTranslateNoDeadKeysMask, deadKeyState, 8);
            if (t.status == 0 && t.text == u"v") return code;
        }
    }
    return VirtualKey::ansiV;
}

void PasteService::scheduleReturn(const std::shared_ptr<PasteOperation>& operation, const CapturedTarget& target,
                                  const std::optional<RunningApplication>& previous, bool routed) {
    if (!routed || !previous) return;
    const auto previousIdentity = runningIdentity(previous->processIdentifier);
    if (!previousIdentity) return;
    std::weak_ptr<PasteService> weakSelf = weak_from_this();
    std::weak_ptr<PasteOperation> weakOperation = operation;
    const RunningApplication app = *previous;
    const TargetIdentity identity = *previousIdentity;
    const pid_t targetPID = target.identity.pid;
    operation->returnTimer.reset();
    operation->returnTimer = loop_.once(kReturnDelay, [weakSelf, weakOperation, app, identity, targetPID] {
        auto self = weakSelf.lock();
        auto op = weakOperation.lock();
        if (!self || !op) return;
        const auto current = self->runningIdentity(app.processIdentifier);
        const auto front = self->applications().frontmostApplication();
        if (!op->cancelled() && current && *current == identity && front && front->processIdentifier == targetPID) {
            self->applications().activate(app.processIdentifier);
        }
        op->returnTimer.reset();
        self->removeIfDone(op);
    });
}

}  // namespace norvel2
