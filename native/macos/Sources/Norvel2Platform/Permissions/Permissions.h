#pragma once

#include <functional>

namespace norvel2 {

// The audio capture authorisation, with the platform's values.
enum class MicrophoneAuthorization : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
};

// The privacy permissions the helper reports and asks for: Accessibility, Screen Recording
// and the microphone. Every answer is read at the moment of the call, so a permission the
// user changes while the helper runs is seen by the next call.
// Thread rules: every operation may be called from any thread. The completion of
// `requestMicrophoneAccess` runs on an arbitrary thread, once, after the user has answered.
class Permissions {
public:
    virtual ~Permissions() = default;

    // Whether this process is trusted for accessibility (and so may install the event tap).
    virtual bool accessibilityTrusted() const = 0;
    // Shows the system's accessibility prompt and answers the trust as it is now, without
    // waiting for the user.
    virtual bool promptForAccessibility() = 0;

    // Whether this process may record the screen (preflight: never prompts).
    virtual bool screenCaptureAllowed() const = 0;
    // Shows the system's screen-recording prompt; answers the permission as it is now.
    virtual bool requestScreenCapture() = 0;

    virtual MicrophoneAuthorization microphoneAuthorization() const = 0;
    // Asks the user when the status is undecided; `completion` gets the decision. When the
    // status is already decided it is called at once with whether it is authorised.
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> completion) = 0;
};

}  // namespace norvel2
