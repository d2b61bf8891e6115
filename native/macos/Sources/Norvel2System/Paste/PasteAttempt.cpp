/*
 * Carries one paste from finding the target to a single report. run checks cancellation and focus,
 * then resolves the target by routing. It activates the target when another app is in front, then
 * tries three paths in order: a direct accessibility write, Tab-aware typing, and the clipboard
 * with Command-V. blocked and outcome both check reported_, so only the first report goes out and
 * markFinished runs once. Once keys have been injected, a non-cancel block becomes a failed
 * outcome instead. Every wait loops over short PasteLoop slices up to a nanosecond limit,
 * rechecking cancellation and the registry between slices.
 */
#include "Norvel2System/Paste/PasteAttempt.h"

#include <unicode/unistr.h>

#include <chrono>

#include "Norvel2Platform/Text/UTF16.h"
#include "Norvel2System/Paste/AppleScriptPaste.h"

namespace norvel2 {

using namespace std::chrono_literals;

using contract::Reason;
using contract::Stage;

namespace {
// Limit for activate to see the target in front: 200 ms on the loop clock. Once now() - start
// reaches it, the attempt blocks with targetUnreachable.
constexpr uint64_t kActivationLimitNS = 200'000'000;
// How long pressTab waits, on the same clock, for the focused element to change after a Tab.
constexpr uint64_t kFocusMoveLimitNS = 200'000'000;
// How long pasteClipboard polls for the clipboard to be read after the paste keys, before it
// reports: 400 ms.
constexpr uint64_t kReadWaitLimitNS = 400'000'000;
}  // namespace

// `started` is the loop clock reading at admission; outcome subtracts it from now() to get
// elapsedMS.
PasteAttempt::PasteAttempt(PasteContext context, PasteRequest request, std::shared_ptr<PasteOperation> operation,
                           uint64_t started)
    : context_(std::move(context)), request_(std::move(request)), operation_(std::move(operation)), started_(started) {}

void PasteAttempt::run() {
    // What the user has on the clipboard now is the baseline for the text a block
    // leaves there.
    context_.clipboard.observe();
    // Each early return here reports PasteBlocked and ends the attempt; no input has been sent
    // yet, so nothing has to be undone.
    if (operation_->cancellation.isCancelled()) return blocked(Reason::cancelled);
    if (context_.registry.ownWindowFocused()) return blocked(Reason::ownWindow);
    const auto found = findTarget();
    if (!found) return blocked(Reason::targetUnreachable);
    const CapturedTarget& target = *found;
    if (auto reason = context_.registry.blocked(target)) return blocked(*reason);

    // returnApp_ is whatever was in front before any activation. routed_ is true when no app is in
    // front or a different pid is. In that case the attempt moves the focus, and scheduleReturn
    // later brings returnApp_ back.
    returnApp_ = context_.applications.frontmostApplication();
    routed_ = !returnApp_ || returnApp_->processIdentifier != target.identity.pid;
    // activate has already reported its own block when it fails, so run only stops.
    if (routed_ && !activate(target)) return;
    // Checked again after activation, because the activation wait handled queued requests such as
    // CancelPaste or ReleaseTarget.
    if (blockedNow(target)) return;

    if (target.element) {
        // Focus is requested on the captured element before any path. The result is not checked,
        // so a field that refuses still goes on to the paste paths.
        context_.accessibility.setAttributeValue(*target.element, ax::focused, AXValue(true));
    }
    // true means pasteDirect reported or blocked. false means the direct write did not apply or
    // was ignored, so the next path is tried.
    if (pasteDirect(target)) return;
    // When typingSteps yields steps the text is typed; otherwise it goes through the clipboard.
    if (auto steps = typingSteps(request_.text)) {
        type(*steps, target);
    } else {
        pasteClipboard(target);
    }
}

std::optional<CapturedTarget> PasteAttempt::findTarget() {
    switch (request_.routing) {
        case contract::Routing::recordingTarget:
            // A recording-target paste without a handle has nothing to resolve and counts as
            // unreachable.
            if (!request_.handle) return std::nullopt;
            return context_.registry.resolve(*request_.handle, request_.sessionID);
        case contract::Routing::currentForeground:
            return foregroundTarget();
    }
    return std::nullopt;  // a routing outside the set, which only a cast can make
}

std::optional<CapturedTarget> PasteAttempt::foregroundTarget() {
    TargetRegistry& registry = context_.registry;
    Applications& applications = context_.applications;
    const auto front = applications.frontmostApplication();
    if (!front) return std::nullopt;
    const pid_t pid = front->processIdentifier;
    // The registry owner and this process are refused as targets, so a paste never goes into the
    // host itself.
    if (pid == registry.ownerPID() || pid == applications.currentProcessIdentifier()) return std::nullopt;
    const auto identity = TargetIdentity::running(applications, pid);
    if (!identity || !registry.scope().allows(*identity)) return std::nullopt;
    CapturedTarget target;
    target.sessionID = request_.sessionID;
    target.app = *front;
    target.identity = *identity;
    // The focused element may be empty. pasteDirect then declines, and typing or the clipboard
    // work without it.
    target.element = registry.focusedContext(*front, ContextParts{}).element;
    registry.store(target);
    return target;
}

void PasteAttempt::blocked(Reason reason) {
    // After the first report, later blocks are dropped.
    if (reported_) return;
    // After injection, a non-cancel block becomes a failed outcome at the stage in progress:
    // typing when the text holds a Tab marker, direct otherwise. A cancel is still reported as a
    // block.
    if (operation_->injected && reason != Reason::cancelled) {
        outcome(false, request_.text.find(kTabMarker) != std::string::npos ? Stage::typing : Stage::direct);
        return;
    }
    reported_ = true;
    context_.markFinished();
    // Unless cancelled, the dictated text is left on the clipboard. When leaveText succeeds,
    // clipboardPasteID is cleared, so a later cancel in PasteService does not restore the user's
    // items over it.
    if (reason != Reason::cancelled && context_.clipboard.leaveText(request_.text)) context_.clipboardPasteID.reset();
    Schema payload;
    payload.pasteID = request_.pasteID;
    payload.reason = reason;
    context_.report(MessageType::pasteBlocked, payload);
}

bool PasteAttempt::targetInFront(const CapturedTarget& target) const {
    const auto front = context_.applications.frontmostApplication();
    // With no front app the target is not in front; only pids are compared.
    return front && front->processIdentifier == target.identity.pid;
}

bool PasteAttempt::blockedNow(const CapturedTarget& target) {
    if (operation_->cancellation.isCancelled()) {
        blocked(Reason::cancelled);
        return true;
    }
    if (auto reason = context_.registry.blocked(target)) {
        blocked(*reason);
        return true;
    }
    return false;
}

Reason PasteAttempt::failureReason(const CapturedTarget& target) {
    if (operation_->cancellation.isCancelled()) return Reason::cancelled;
    return context_.registry.blocked(target).value_or(Reason::targetUnreachable);
}

bool PasteAttempt::activate(const CapturedTarget& target) {
    // Activation is requested once; the loop then polls until the target's pid is in front, the
    // attempt is blocked, or the limit passes. Every false return has already reported.
    context_.applications.activate(target.identity.pid);
    const PasteLoop& loop = context_.loop;
    const uint64_t start = loop.now();
    for (;;) {
        if (targetInFront(target)) return true;
        if (blockedNow(target)) return false;
        // Example: start at 1,000,000,000 ns; the first check at or after 1,200,000,000 ns blocks.
        if (loop.now() - start >= kActivationLimitNS) {
            blocked(Reason::targetUnreachable);
            return false;
        }
        loop.slice();
    }
}

std::optional<AXRange> PasteAttempt::selectedRange(Accessibility& accessibility, const AXElement& element,
                                                   const std::string& text) {
    const AXResult r = accessibility.copyAttributeValue(element, ax::selectedTextRange);
    const AXRange* range = r.range();
    if (!range) return std::nullopt;
    // The accessibility range counts UTF-16 units, so the text is measured the same way. "é😀" with
    // a precomposed é is 3 units for 2 characters.
    const int64_t length = toUTF16(text).length();
    // The range must lie inside the text. In a 6-unit text, location 5 with length 2 fails since 7
    // > 6. A caret at the end (location 6, length 0) passes.
    if (range->location < 0 || range->length < 0 || range->location > length ||
        range->location + range->length > length) {
        return std::nullopt;
    }
    return *range;
}

bool PasteAttempt::pasteDirect(const CapturedTarget& target) {
    // Declines (false) when AppleScript is requested, the text holds Tab markers or there is no
    // element. The checks below also decline on an unreadable value, an invalid selection, or a
    // selectedText that cannot be set. run then tries the fallbacks.
    if (request_.useAppleScript || request_.text.find(kTabMarker) != std::string::npos || !target.element) return false;
    Accessibility& accessibility = context_.accessibility;
    const AXElement& element = *target.element;
    const AXResult beforeRead = accessibility.copyAttributeValue(element, ax::value);
    if (!beforeRead.text()) return false;
    const std::string before = *beforeRead.text();
    const auto range = selectedRange(accessibility, element, before);
    if (!range) return false;
    bool settable = false;
    if (accessibility.isAttributeSettable(element, ax::selectedText, settable) != AXError::success || !settable) {
        return false;
    }
    // The expected value is the old text with the selection replaced, computed in UTF-16 to match
    // the range. "abc" with range {1,1} and text "XY" gives "aXYc".
    icu::UnicodeString replaced = toUTF16(before);
    replaced.replace(static_cast<int32_t>(range->location), static_cast<int32_t>(range->length),
                     toUTF16(request_.text));
    std::string expected;
    replaced.toUTF8String(expected);

    // true so run stops: blockedNow has already reported.
    if (blockedNow(target)) return true;
    const AXError result = accessibility.setAttributeValue(element, ax::selectedText, AXValue(request_.text));
    const AXResult afterRead = accessibility.copyAttributeValue(element, ax::value);
    const std::string* after = afterRead.text();
    const bool held = after && *after == expected;
    const bool unchanged = after && *after == before;
    context_.diagnostic("PASTE_AX pid=" + std::to_string(target.identity.pid) +
                        " result=" + std::to_string(code(result)) + " held=" + (held ? "true" : "false") +
                        " unchanged=" + (unchanged ? "true" : "false"));
    // A value equal to the old text and unlike the expected one means the write had no effect.
    // false lets run fall back, and nothing is marked injected. When the expected value equals the
    // old text (empty text, empty selection) this check does not apply.
    if (after && *after == before && *after != expected) return false;  // the field ignored the write

    operation_->injected = true;
    // Any readable value afterwards counts as success, as do the success and cannotComplete
    // results; the verification started next watches the field.
    const bool success = held || after || result == AXError::success || result == AXError::cannotComplete;
    outcome(success, Stage::direct);
    context_.verify(target, request_.text);
    returnToPrevious(target);
    return true;
}

void PasteAttempt::type(const std::vector<TypingStep>& steps, const CapturedTarget& target) {
    for (const TypingStep& step : steps) {
        // Each step rechecks blocking and the front app first, so a cancel or a focus change stops
        // the text partway.
        if (blockedNow(target)) return;
        if (!targetInFront(target)) return blocked(Reason::targetUnreachable);
        if (step.kind == TypingStep::Kind::text) {
            // failureReason picks cancelled, then the registry's reason, then targetUnreachable.
            if (!context_.keystrokes.typeText(step.text, *operation_, target)) return blocked(failureReason(target));
            operation_->injected = true;
        } else if (!pressTab(target)) {
            // pressTab has already reported its block.
            return;
        }
    }
    outcome(true, Stage::typing);
    // Only the first text step went into the field captured at the start, so only that step can be
    // verified there.
    if (!steps.empty() && steps.front().kind == TypingStep::Kind::text) {
        context_.verify(target, steps.front().text);
    } else {
        // Nothing went into the field that had the focus at the start, and the
        // field that got the text is not the one we know: it cannot be observed.
        CapturedTarget unobservable = target;
        unobservable.element.reset();
        context_.verify(unobservable, "");
    }
    returnToPrevious(target);
}

bool PasteAttempt::pressTab(const CapturedTarget& target) {
    TargetRegistry& registry = context_.registry;
    // The element focused before Tab is the reference; the loop below waits until the focus
    // differs from it.
    const auto before = registry.focusedElement(target);
    if (!before) {
        blocked(Reason::targetUnreachable);
        return false;
    }
    if (!context_.keystrokes.key(VirtualKey::tab, 0)) {
        blocked(failureReason(target));
        return false;
    }
    // Marked injected as soon as Tab is sent, so a later non-cancel block reports a failed typing
    // outcome rather than PasteBlocked.
    operation_->injected = true;
    const PasteLoop& loop = context_.loop;
    const uint64_t start = loop.now();
    if (operation_->cancellation.isCancelled()) {
        blocked(Reason::cancelled);
        return false;
    }
    for (;;) {
        if (auto reason = registry.blocked(target)) {
            blocked(*reason);
            return false;
        }
        if (!targetInFront(target)) {
            blocked(Reason::targetUnreachable);
            return false;
        }
        const auto focused = registry.focusedElement(target);
        if (!focused) {
            blocked(Reason::targetUnreachable);
            return false;
        }
        // AXElement only offers ==, hence the negation; a different focused element means the Tab
        // took effect.
        if (!(*focused == *before)) return true;
        // Focus still on the same element after 200 ms of loop time blocks with targetUnreachable.
        if (loop.now() - start >= kFocusMoveLimitNS) {
            blocked(Reason::targetUnreachable);
            return false;
        }
        loop.slice();
        if (operation_->cancellation.isCancelled()) {
            blocked(Reason::cancelled);
            return false;
        }
    }
}

void PasteAttempt::pasteClipboard(const CapturedTarget& target) {
    std::optional<uint16_t> keyCode;
    // The paste key is looked up before the clipboard changes; AppleScript needs no key.
    if (!request_.useAppleScript) keyCode = context_.keystrokes.pasteKeyCode();
    ClipboardTransaction& clipboard = context_.clipboard;
    try {
        // If prepare throws ClipboardError, the attempt blocks before clipboardPasteID is set.
        clipboard.prepare(request_.text);
    } catch (const ClipboardError&) {
        return blocked(Reason::targetUnreachable);
    }
    // From here, PasteService::cancel restores the user's clipboard for this paste as long as
    // nothing has been injected.
    context_.clipboardPasteID = request_.pasteID;

    // The dictated text is already on the clipboard, so every check that fails before sending
    // gives the user's items back first.
    auto giveBackAndBlock = [&](Reason reason) {
        clipboard.restore();
        blocked(reason);
    };
    if (operation_->cancellation.isCancelled()) return giveBackAndBlock(Reason::cancelled);
    if (auto reason = context_.registry.blocked(target)) return giveBackAndBlock(*reason);
    if (!clipboard.owned()) return giveBackAndBlock(Reason::targetUnreachable);
    if (!targetInFront(target)) return giveBackAndBlock(Reason::targetUnreachable);
    // arm takes restoreDelay in seconds; if it fails, the items are given back.
    if (!clipboard.arm(request_.restoreDelay)) return giveBackAndBlock(Reason::targetUnreachable);

    const auto sent = sendPaste(keyCode, target);
    // nullopt: sendPaste has already restored the clipboard and reported the block.
    if (!sent) return;
    operation_->injected = true;
    const PasteLoop& loop = context_.loop;
    const uint64_t start = loop.now();
    // Polls in slices for up to 400 ms until the target reads the clipboard, stopping early on a
    // cancel. The outcome can then count a read.
    while (!clipboard.read() && loop.now() - start < kReadWaitLimitNS && !operation_->cancellation.isCancelled())
        loop.slice();
    // Keys were sent, but a cancel still ends as a block; the clipboard timers
    // give the user's items back.
    if (operation_->cancellation.isCancelled()) return blocked(Reason::cancelled);
    // Success when the keys or script were known to be sent, or when sending was uncertain but the
    // clipboard was read. An uncertain AppleScript with no read within 400 ms reports failure.
    outcome(*sent || clipboard.read(), Stage::clipboard);
    context_.verify(target, request_.text);
    returnToPrevious(target);
}

std::optional<bool> PasteAttempt::sendPaste(std::optional<uint16_t> keyCode, const CapturedTarget& target) {
    ClipboardTransaction& clipboard = context_.clipboard;
    if (request_.useAppleScript) {
        // Three results: true means sent, false means maybe sent (uncertain), and nullopt means
        // not sent. In the nullopt case the clipboard has been restored and the block reported.
        switch (AppleScriptPaste::send(context_.automation, target.identity.pid)) {
            case AppleScriptPaste::Outcome::sent:
                return true;
            case AppleScriptPaste::Outcome::uncertain:
                return false;
            case AppleScriptPaste::Outcome::notSent:
                clipboard.restore();
                blocked(Reason::targetUnreachable);
                returnToPrevious(target);
                return std::nullopt;
            case AppleScriptPaste::Outcome::denied:
                clipboard.restore();
                blocked(Reason::permissionDenied);
                returnToPrevious(target);
                return std::nullopt;
        }
    }
    // A missing key code or a failed key stroke restores the clipboard and blocks; this path
    // schedules no return.
    if (keyCode && context_.keystrokes.key(*keyCode, EventFlag::command)) return true;
    clipboard.restore();
    blocked(Reason::targetUnreachable);
    return std::nullopt;
}

void PasteAttempt::outcome(bool success, Stage stage) {
    if (reported_) return;
    reported_ = true;
    context_.markFinished();
    // Loop nanoseconds to milliseconds: 350,000,000 ns since start gives 350.0.
    const double elapsedMS = static_cast<double>(context_.loop.now() - started_) / 1e6;
    Schema payload;
    payload.pasteID = request_.pasteID;
    payload.success = success;
    payload.elapsedMS = elapsedMS;
    payload.stage = stage;
    context_.report(MessageType::pasteOutcome, payload);
}

void PasteAttempt::returnToPrevious(const CapturedTarget& target) {
    // scheduleReturn does nothing unless routed_ is set and returnApp_ holds an app.
    context_.scheduleReturn(target, returnApp_, routed_);
}

}  // namespace norvel2
