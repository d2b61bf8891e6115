#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2Contract/ValueSet.h"
#include "Norvel2Platform/Accessibility/Accessibility.h"
#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2System/Targets/ContextReader.h"
#include "Norvel2System/Targets/TargetIdentity.h"
#include "Norvel2System/Targets/TargetPlatform.h"

namespace norvel2 {

// The application and field a dictation session captured, with the context reads it allows.
// A plain value: copies go to the browser and screen readers on other threads.
struct CapturedTarget {
    std::string sessionID;
    RunningApplication app;
    TargetIdentity identity;
    std::optional<AXElement> element;  // the focused element at capture, when it could be read
    bool browserContentAllowed = false;
    bool browserURLAllowed = false;
    bool screenScreenshotAllowed = false;
    bool screenOCRAllowed = false;
    bool correctionObservationAllowed = false;
};

// What "CaptureTarget" asks for.
struct TargetCaptureOptions {
    bool captureSelectedText = false;
    bool captureCursorPosition = false;
    bool captureApplication = false;
    bool captureClipboard = false;
    bool captureInputField = false;
    bool captureAXTreeNames = false;
    bool captureBrowserURL = false;
    bool captureScreenOCR = false;
    bool captureOCRFallback = false;
    bool captureScreenshot = false;
    bool observeCorrections = false;
};

// The targets of the running sessions: captures the front application and its focused field
// with the fast context, resolves handles, decides before every paste step and context read
// whether the target may be touched (and why not), reads the field again for corrections and
// forgets a session's targets.
// Threading: no lock; every member runs on the main thread (the host and the paste pipeline
// share one registry there). `TargetIdentity::running` and the value types may be used anywhere.
class TargetRegistry {
public:
    struct Capture {
        std::optional<std::string> handle;  // none when nothing was registered
        std::optional<CapturedTarget> target;
        FastContext context;  // the fast context, or its status alone
    };

    // The focused element and the fast context of an application.
    struct FocusedContext {
        std::optional<AXElement> element;
        FastContext context;
    };

    // Test mode passes `permittedTargetPID`: its identity, taken now, is the only target ever
    // allowed (none at all when that process is not running now).
    TargetRegistry(TargetPlatform platform, pid_t ownerPID, std::optional<pid_t> permittedTargetPID = std::nullopt);

    bool ownWindowFocused() const { return ownWindowFocused_; }
    void setOwnWindowFocused(bool focused) { ownWindowFocused_ = focused; }
    pid_t ownerPID() const { return ownerPID_; }
    pid_t helperPID() const { return helperPID_; }
    const TargetScope& scope() const { return scope_; }
    const TargetPlatform& platform() const { return platform_; }
    // Test mode's target: synthetic key events go to this process alone.
    std::optional<pid_t> eventTargetPID() const;

    // Registers the front application for the session and reads its fast context within 0.4 s.
    Capture capture(const std::string& sessionID, const TargetCaptureOptions& options);
    // The target under the handle, only when it belongs to the session.
    std::optional<CapturedTarget> resolve(const std::string& handle, const std::string& sessionID) const;
    // Stores a target under a new handle and returns the handle ("currentForeground" pastes).
    std::string store(CapturedTarget target);
    // Why the target may not be touched now, or none. Checked in a fixed order; only a process
    // that exited or was replaced writes a "TARGET_BLOCKED:" line.
    std::optional<contract::Reason> blocked(const CapturedTarget& target) const;
    // The "field" object of "CorrectionFieldRead".
    Field readCorrectionField(const std::string& handle, const std::string& sessionID) const;
    // Forgets every target of the session.
    void release(const std::string& sessionID);
    // The target application's focused element now (0.1 s messaging timeouts).
    std::optional<AXElement> focusedElement(const CapturedTarget& target) const;
    // The application's focused element and, when reading is allowed, its fast context;
    // status "denied", "unavailable" or "protected" alone otherwise.
    FocusedContext focusedContext(const RunningApplication& app, ContextParts parts) const;

    // The number of registered targets (for tests and diagnostics).
    std::size_t targetCount() const { return targets_.size(); }

private:
    using Check = std::optional<contract::Reason> (TargetRegistry::*)(const CapturedTarget&) const;

    std::optional<contract::Reason> scopeCheck(const CapturedTarget& target) const;
    std::optional<contract::Reason> ownWindowCheck(const CapturedTarget& target) const;
    std::optional<contract::Reason> identityCheck(const CapturedTarget& target) const;
    std::optional<contract::Reason> trustCheck(const CapturedTarget& target) const;
    std::optional<contract::Reason> secureInputCheck(const CapturedTarget& target) const;
    std::optional<contract::Reason> capturedFieldCheck(const CapturedTarget& target) const;
    std::optional<contract::Reason> frontFieldCheck(const CapturedTarget& target) const;
    std::optional<contract::FieldStatus> fieldStatus(const CapturedTarget& target) const;
    std::optional<std::string> correctionText(const AXElement& element) const;
    void writeDiagnostic(std::string_view line) const;

    TargetPlatform platform_;
    bool ownWindowFocused_ = false;
    pid_t ownerPID_;
    pid_t helperPID_;
    TargetScope scope_;
    std::map<std::string, CapturedTarget> targets_;
};

}  // namespace norvel2
