#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Permissions/Permissions.h"

namespace norvel2 {

// The permissions of the simulated desktop. It starts with Accessibility and Screen Recording
// granted and the microphone authorised; tests change them at any time. A microphone request
// while undecided stays open until the test answers it with `answerMicrophoneRequest`, whose
// thread then runs the completions.
//
// Log lines (area "permissions"): "accessibility granted|denied", "screenCapture granted|denied",
// "microphone <status>", "prompt accessibility|screenCapture|microphone".
class SimulatedPermissions final : public Permissions, public SimulatedDesktop::Component {
public:
    explicit SimulatedPermissions(SimulatedDesktop& desktop);

    bool accessibilityTrusted() const override;
    bool promptForAccessibility() override;
    bool screenCaptureAllowed() const override;
    bool requestScreenCapture() override;
    MicrophoneAuthorization microphoneAuthorization() const override;
    void requestMicrophoneAccess(std::function<void(bool granted)> completion) override;

    // --- Scripting ---
    void setAccessibilityTrusted(bool trusted);
    void setScreenCaptureAllowed(bool allowed);
    void setMicrophoneAuthorization(MicrophoneAuthorization status);
    // The user answers the microphone prompt: the status becomes authorised or denied and every
    // open request's completion runs on this thread.
    void answerMicrophoneRequest(bool granted);
    size_t openMicrophoneRequests() const;
    // How often each prompt was shown.
    size_t accessibilityPrompts() const;
    size_t screenCapturePrompts() const;
    size_t microphonePrompts() const;

    // --- For other components (desktop mutex held) ---
    bool accessibilityTrustedLocked() const { return accessibility_; }

private:
    SimulatedDesktop& desktop_;
    bool accessibility_ = true;
    bool screenCapture_ = true;
    MicrophoneAuthorization microphone_ = MicrophoneAuthorization::authorized;
    std::vector<std::function<void(bool)>> openRequests_;
    size_t accessibilityPrompts_ = 0;
    size_t screenCapturePrompts_ = 0;
    size_t microphonePrompts_ = 0;
};

}  // namespace norvel2
