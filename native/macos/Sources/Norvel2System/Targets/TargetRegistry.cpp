/*
 * Registers the frontmost application as a session's target and later decides whether that target
 * may still be touched. capture() rejects the helper's own focused window, the owner and helper
 * processes and any identity outside the scope. It then reads the fast context through
 * focusedContext() and keeps the target under a fresh UUID handle in targets_. blocked() runs its
 * checks in a fixed order and returns the first reason found; fieldStatus() turns that reason into
 * a field status and then compares the element focused now with the captured one.
 * readCorrectionField() chains resolve(), fieldStatus() and correctionText(), and checks the
 * status again after reading.
 */
#include "Norvel2System/Targets/TargetRegistry.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Keyboard/Keyboard.h"
#include "Norvel2Platform/Process/UUID.h"
#include "Norvel2Platform/Text/UnicodeScalars.h"
#include "Norvel2System/Targets/ContextText.h"

namespace norvel2 {
namespace {

// Set as the messaging timeout on the application element and on each focused element taken from
// it, so later reads on that element use the same 0.1 s bound.
constexpr double focusTimeoutSeconds = 0.1;
// Turned into an absolute deadline on the platform clock with deadlineAfter(), so a test's manual
// clock controls it too.
constexpr std::chrono::milliseconds fastContextTime{400};
// Applied twice: to the element's character-count attribute before its value is copied, and to the
// Unicode scalars of the repaired text.
constexpr int64_t correctionTextMaximumCharacters = 8192;
// The idle time reported is capped here; 45 s since the last key down reports 30000.
constexpr double correctionIdleMaximumMS = 30000;

FastContext statusOnly(FastContextStatus status) { return FastContext{.status = status}; }
Field statusOnly(contract::FieldStatus status) { return Field{.status = status}; }

}  // namespace

// The permitted PID is resolved into an identity once, here, so the scope is fixed for the
// registry's lifetime. The helper's own PID comes from the applications interface, which lets a
// simulated desktop supply it.
TargetRegistry::TargetRegistry(TargetPlatform platform, pid_t ownerPID, std::optional<pid_t> permittedTargetPID)
    : platform_(std::move(platform)),
      ownerPID_(ownerPID),
      helperPID_(platform_.applications->currentProcessIdentifier()),
      scope_(permittedTargetPID
                 ? TargetScope::restricted(TargetIdentity::running(*platform_.applications, *permittedTargetPID))
                 : TargetScope::unrestricted()) {}

// An unrestricted scope, or a restricted one whose identity could not be read, gives none.
std::optional<pid_t> TargetRegistry::eventTargetPID() const {
    if (scope_.isRestricted() && scope_.permittedIdentity()) return scope_.permittedIdentity()->pid;
    return std::nullopt;
}

// An empty std::function counts as unset, so a default TargetPlatform writes through
// writeDiagnosticLine.
void TargetRegistry::writeDiagnostic(std::string_view line) const {
    if (platform_.diagnostic) {
        platform_.diagnostic(line);
    } else {
        writeDiagnosticLine(line);
    }
}

// Unlike focusedContext(), it neither checks trust nor sets the toolkit attributes; it only
// re-reads the focus for the checks.
std::optional<AXElement> TargetRegistry::focusedElement(const CapturedTarget& target) const {
    Accessibility& accessibility = *platform_.accessibility;
    const AXElement application = accessibility.applicationElement(target.identity.pid);
    accessibility.setMessagingTimeout(application, focusTimeoutSeconds);
    const AXResult focused = accessibility.copyAttributeValue(application, ax::focusedUIElement);
    const AXElement* element = focused.element();
    if (!element) return std::nullopt;
    accessibility.setMessagingTimeout(*element, focusTimeoutSeconds);
    return *element;
}

// The order matters: without trust nothing is touched (status "denied"); with no focused element
// the status is "unavailable"; a secure field or system-wide secure input still returns the
// element, so the captured target keeps it for later checks, but no text is read.
TargetRegistry::FocusedContext TargetRegistry::focusedContext(const RunningApplication& app, ContextParts parts) const {
    Accessibility& accessibility = *platform_.accessibility;
    if (!accessibility.isProcessTrusted()) return {std::nullopt, statusOnly(FastContextStatus::denied)};
    const AXElement application = accessibility.applicationElement(app.processIdentifier);
    accessibility.setMessagingTimeout(application, focusTimeoutSeconds);
    // Some toolkits build their accessibility tree only when asked to; failures change nothing.
    accessibility.setAttributeValue(application, ax::manualAccessibility, true);
    accessibility.setAttributeValue(application, ax::enhancedUserInterface, true);
    const AXResult focused = accessibility.copyAttributeValue(application, ax::focusedUIElement);
    const AXElement* field = focused.element();
    if (!field) return {std::nullopt, statusOnly(FastContextStatus::unavailable)};
    accessibility.setMessagingTimeout(*field, focusTimeoutSeconds);
    if (platform_.keyboard->isSecureEventInputEnabled() || secureField(accessibility, *field)) {
        return {*field, statusOnly(FastContextStatus::protected_)};
    }
    // The reader gets the application and field elements and a 400 ms deadline, and reads only the
    // requested parts.
    const ContextReader reader{platform_, app, application, *field, deadlineAfter(*platform_.clock, fastContextTime)};
    return {*field, reader.read(parts)};
}

// Every early return gives no handle and no target with status "empty", and nothing is stored. A
// target is stored once identity and scope pass, even when its context came back "denied" or
// "protected".
TargetRegistry::Capture TargetRegistry::capture(const std::string& sessionID, const TargetCaptureOptions& options) {
    const Capture nothing{std::nullopt, std::nullopt, statusOnly(FastContextStatus::empty)};
    if (ownWindowFocused_) return nothing;
    const std::optional<RunningApplication> front = platform_.applications->frontmostApplication();
    if (!front) return nothing;
    const pid_t pid = front->processIdentifier;
    if (pid == ownerPID_ || pid == helperPID_) return nothing;
    const std::optional<TargetIdentity> identity = TargetIdentity::running(*platform_.applications, pid);
    if (!identity || !scope_.allows(*identity)) return nothing;

    // Only these six options become context parts; the browser, screenshot, OCR and correction
    // options travel as permissions on the target instead.
    ContextParts parts;
    if (options.captureSelectedText) parts.insert(ContextPart::selectedText);
    if (options.captureClipboard) parts.insert(ContextPart::clipboard);
    if (options.captureApplication) parts.insert(ContextPart::application);
    if (options.captureInputField) parts.insert(ContextPart::inputField);
    if (options.captureCursorPosition) parts.insert(ContextPart::cursorPosition);
    if (options.captureAXTreeNames) parts.insert(ContextPart::axTreeNames);

    FocusedContext focused = focusedContext(*front, parts);
    // True when the reader gave neither side of the cursor, which includes every status-only
    // result.
    const bool cursorMissing = !focused.context.beforeCursor && !focused.context.afterCursor;
    // captureScreenOCR alone enables OCR. Otherwise a fallback with cursor position requested
    // turns it on only when cursorMissing; for example, a "protected" field with both options set
    // gets screenOCRAllowed true.
    const bool screenOCR =
        options.captureScreenOCR || (options.captureOCRFallback && options.captureCursorPosition && cursorMissing);

    // The positional order follows CapturedTarget's fields, so captureInputField becomes
    // browserContentAllowed.
    CapturedTarget target{sessionID,
                          *front,
                          *identity,
                          std::move(focused.element),
                          options.captureInputField,
                          options.captureBrowserURL,
                          options.captureScreenshot,
                          screenOCR,
                          options.observeCorrections};
    // store() takes its own copy, so the target returned to the caller and the one kept under the
    // handle are independent values.
    std::string handle = store(target);
    return {std::move(handle), std::move(target), std::move(focused.context)};
}

std::string TargetRegistry::store(CapturedTarget target) {
    // Each capture gets a new UUID handle; repeated captures for one session accumulate until
    // release().
    std::string handle = makeUUIDString();
    targets_.insert_or_assign(handle, std::move(target));
    return handle;
}

// A handle from another session is treated like an unknown one, and the caller receives a copy.
std::optional<CapturedTarget> TargetRegistry::resolve(const std::string& handle, const std::string& sessionID) const {
    const auto found = targets_.find(handle);
    if (found == targets_.end() || found->second.sessionID != sessionID) return std::nullopt;
    return found->second;
}

void TargetRegistry::release(const std::string& sessionID) {
    // Removes every target of the session; an unknown session leaves the map unchanged.
    std::erase_if(targets_, [&](const auto& entry) { return entry.second.sessionID == sessionID; });
}

std::optional<contract::Reason> TargetRegistry::blocked(const CapturedTarget& target) const {
    // The order is part of the behaviour: the first reason found is the one reported.
    static constexpr Check checks[] = {
        &TargetRegistry::scopeCheck,      &TargetRegistry::ownWindowCheck,   &TargetRegistry::identityCheck,
        &TargetRegistry::trustCheck,      &TargetRegistry::secureInputCheck, &TargetRegistry::capturedFieldCheck,
        &TargetRegistry::frontFieldCheck,
    };
    // Calls each check through its member pointer and stops at the first that reports a reason.
    for (Check check : checks) {
        if (auto reason = (this->*check)(target)) return reason;
    }
    return std::nullopt;
}

std::optional<contract::Reason> TargetRegistry::scopeCheck(const CapturedTarget& target) const {
    if (!scope_.allows(target.identity)) return contract::Reason::targetUnreachable;
    return std::nullopt;
}

std::optional<contract::Reason> TargetRegistry::ownWindowCheck(const CapturedTarget&) const {
    if (ownWindowFocused_) return contract::Reason::ownWindow;
    return std::nullopt;
}

// The captured identity is compared with whatever is running under the same PID now, excluding the
// owner and helper PIDs. Only exited or replaced targets log, with whether a process of that PID
// still exists.
std::optional<contract::Reason> TargetRegistry::identityCheck(const CapturedTarget& target) const {
    const pid_t pid = target.identity.pid;
    const auto reason =
        target.identity.blocked(TargetIdentity::running(*platform_.applications, pid), ownerPID_, helperPID_);
    if (reason == contract::Reason::targetExited || reason == contract::Reason::targetReplaced) {
        const bool alive = processExists(*platform_.applications, pid);
        writeDiagnostic("TARGET_BLOCKED:" + std::string(rawValue(*reason)) + ":alive=" + (alive ? "true" : "false"));
    }
    return reason;
}

std::optional<contract::Reason> TargetRegistry::trustCheck(const CapturedTarget&) const {
    if (!platform_.accessibility->isProcessTrusted()) return contract::Reason::permissionDenied;
    return std::nullopt;
}

std::optional<contract::Reason> TargetRegistry::secureInputCheck(const CapturedTarget&) const {
    if (platform_.keyboard->isSecureEventInputEnabled()) return contract::Reason::secureInput;
    return std::nullopt;
}

std::optional<contract::Reason> TargetRegistry::capturedFieldCheck(const CapturedTarget& target) const {
    // A target captured without an element passes this check.
    if (target.element && secureField(*platform_.accessibility, *target.element)) return contract::Reason::secureInput;
    return std::nullopt;
}

std::optional<contract::Reason> TargetRegistry::frontFieldCheck(const CapturedTarget& target) const {
    // Another application in front is no objection: the paste pipeline activates the target.
    const std::optional<RunningApplication> front = platform_.applications->frontmostApplication();
    // The current focus is examined only when the target itself is frontmost; a frontmost target
    // with no readable focus is unreachable.
    if (!front || front->processIdentifier != target.identity.pid) return std::nullopt;
    const std::optional<AXElement> focused = focusedElement(target);
    if (!focused) return contract::Reason::targetUnreachable;
    if (secureField(*platform_.accessibility, *focused)) return contract::Reason::secureInput;
    return std::nullopt;
}

// Returns none only when nothing blocks, the target is frontmost and its focused element is the
// captured one. A "secureInput" reason maps to "protected", and every other reason to
// "unavailable".
std::optional<contract::FieldStatus> TargetRegistry::fieldStatus(const CapturedTarget& target) const {
    if (const auto reason = blocked(target)) {
        return *reason == contract::Reason::secureInput ? contract::FieldStatus::protected_
                                                        : contract::FieldStatus::unavailable;
    }
    const std::optional<RunningApplication> front = platform_.applications->frontmostApplication();
    // Stricter than frontFieldCheck: for a correction read, another application in front means the
    // focus changed.
    if (!front || front->processIdentifier != target.identity.pid) return contract::FieldStatus::focusChanged;
    const std::optional<AXElement> focused = focusedElement(target);
    if (!focused) return contract::FieldStatus::focusChanged;
    if (secureField(*platform_.accessibility, *focused)) return contract::FieldStatus::protected_;
    // A target with no captured element can never match, so it reports focusChanged.
    if (target.element && *focused == *target.element) return std::nullopt;
    return contract::FieldStatus::focusChanged;
}

// The count is read first so an oversized value is refused before it is copied. A count that fails
// or has another type does not refuse, and the value is then read and measured after repair.
std::optional<std::string> TargetRegistry::correctionText(const AXElement& element) const {
    Accessibility& accessibility = *platform_.accessibility;
    const AXResult count = accessibility.copyAttributeValue(element, ax::numberOfCharacters);
    if (count.ok()) {
        const bool tooLong = std::visit(
            [](const auto& v) -> bool {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, int64_t>) {
                    return v > correctionTextMaximumCharacters;
                } else if constexpr (std::is_same_v<V, double>) {
                    return v > static_cast<double>(correctionTextMaximumCharacters);
                } else {
                    return false;
                }
            },
            count.value);
        if (tooLong) return std::nullopt;
    }
    const AXResult value = accessibility.copyAttributeValue(element, ax::value);
    const std::string* text = value.text();
    if (!text) return std::nullopt;
    // Repaired first, so the scalars counted are the ones that reach the reply.
    std::string repaired = boundedContextText(*text, text->size());
    // For example, 9000 scalars after repair give none, even if the count attribute was not read.
    if (static_cast<int64_t>(unicodeScalars(repaired).size()) > correctionTextMaximumCharacters) return std::nullopt;
    return repaired;
}

// Gives "unavailable" unless the handle resolves for the session, corrections were allowed at
// capture and an element was captured.
Field TargetRegistry::readCorrectionField(const std::string& handle, const std::string& sessionID) const {
    const Field unavailable = statusOnly(contract::FieldStatus::unavailable);
    const std::optional<CapturedTarget> target = resolve(handle, sessionID);
    if (!target || !target->correctionObservationAllowed || !target->element) return unavailable;
    if (const auto status = fieldStatus(*target)) return statusOnly(*status);
    const std::optional<std::string> text = correctionText(*target->element);
    if (!text) return unavailable;
    // The field may have changed hands while its text was read.
    if (const auto status = fieldStatus(*target)) return statusOnly(*status);
    // Re-resolves, so a handle that is no longer registered gives no text.
    if (!resolve(handle, sessionID)) return unavailable;
    // Seconds since the last key down across the combined session, converted to milliseconds.
    const double idleMS =
        platform_.keyboard->secondsSinceLastEventType(EventSourceState::combinedSession, EventType::keyDown) * 1000.0;
    // NaN, infinity or a negative idle time gives "unavailable" rather than a clamped value.
    if (!std::isfinite(idleMS) || idleMS < 0) return unavailable;
    return Field{.keyboardIdleMS = std::min(idleMS, correctionIdleMaximumMS),
                 .status = contract::FieldStatus::available,
                 .text = *text};
}

}  // namespace norvel2
