#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Norvel2Platform/Accessibility/Accessibility.h"
#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Keyboard/Keyboard.h"
#include "Norvel2Platform/Pasteboard/Pasteboard.h"
#include "Norvel2Platform/Permissions/Permissions.h"

namespace norvel2::test {

// The desktop interfaces under test plus the world outside this process (the user, the other
// applications). The contract suites use only this, so they run against any implementation
// that provides a driver; `simulatedDesktopDriver` provides the simulated desktop's.
struct DesktopDriver {
    std::shared_ptr<void> keepAlive;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<Applications> applications;
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<Keyboard> keyboard;
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<Permissions> permissions;

    // An application comes up in front; returns its pid.
    std::function<pid_t(const std::string& name)> launchApplication;
    std::function<void(pid_t)> quitApplication;
    // The process ends and a new one starts under the same pid.
    std::function<void(pid_t)> relaunchApplication;
    // The machine wakes from sleep (delivered on the calling thread).
    std::function<void()> machineWakes;
    // `activate` of the application takes effect only after `delay`.
    std::function<void(pid_t, std::chrono::nanoseconds delay)> setActivationDelay;
    // A window with a focused empty text field in the application.
    std::function<AXElement(pid_t)> addFocusedField;
    std::function<std::string(const AXElement&)> fieldText;
    // Reads and writes of another application.
    std::function<std::optional<std::string>(pid_t reader)> applicationReadsText;
    std::function<void(pid_t writer, const std::string& text)> applicationCopiesText;
    // The user's keyboard; false when a tap swallowed the event.
    std::function<bool(uint16_t keyCode)> pressKey;
    std::function<bool(uint16_t keyCode)> releaseKey;
    // The system disables every enabled tap, by timeout or by user input, and tells each.
    std::function<void(bool byTimeout)> systemDisablesTaps;
    // Reads of the attribute take `latency`, then fail with `error`.
    std::function<void(const AXElement&, const std::string& attribute, AXError error, std::chrono::nanoseconds latency)>
        injectAttributeError;
    std::function<void(bool)> refusePasteboardWrites;
    std::function<void(bool)> setAccessibilityTrusted;
    std::function<void(bool)> setScreenCaptureAllowed;
    std::function<void(MicrophoneAuthorization)> setMicrophoneAuthorization;
    std::function<void(bool granted)> answerMicrophonePrompt;
};

DesktopDriver simulatedDesktopDriver();

}  // namespace norvel2::test
