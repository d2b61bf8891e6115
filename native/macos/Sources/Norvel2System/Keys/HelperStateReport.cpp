#include "Norvel2System/Keys/HelperStateReport.h"

#include "Norvel2System/Capture/MicrophonePermission.h"
#include "Norvel2System/Keys/SecureInputHolder.h"

namespace norvel2 {

Schema secureInputRecord(bool secureInput, const std::optional<std::string>& holder) {
    Schema state;
    state.secureInput = secureInput;
    // The contract wants a holder name of at least one character.
    if (secureInput && holder && !holder->empty()) state.secureInputHolder = holder;
    return state;
}

PermissionsClass permissionStates(const Permissions* permissions) {
    auto granted = [](bool allowed) { return allowed ? PermissionState::granted : PermissionState::denied; };
    PermissionsClass states;
    states.accessibility = granted(permissions && permissions->accessibilityTrusted());
    states.microphone =
        permissions ? microphonePermission(permissions->microphoneAuthorization()) : PermissionState::notDetermined;
    states.screenCapture = granted(permissions && permissions->screenCaptureAllowed());
    return states;
}

Schema helperStateRecord(const HelperStatePlatform& platform, bool tapEnabled) {
    Schema state = SecureInputHolder::state(platform.keyboard, platform.applications);
    state.tapEnabled = tapEnabled;
    state.permissions = PermissionsUnion::permissionsClass(permissionStates(platform.permissions.get()));
    return state;
}

}  // namespace norvel2
