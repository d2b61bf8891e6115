#pragma once

#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2Platform/Permissions/Permissions.h"

namespace norvel2 {

// The microphone's permission state as the main process reads it; a restricted microphone
// counts as denied.
constexpr PermissionState microphonePermission(MicrophoneAuthorization authorization) {
    switch (authorization) {
        case MicrophoneAuthorization::authorized:
            return PermissionState::granted;
        case MicrophoneAuthorization::notDetermined:
            return PermissionState::notDetermined;
        case MicrophoneAuthorization::denied:
        case MicrophoneAuthorization::restricted:
            return PermissionState::denied;
    }
    return PermissionState::denied;
}

}  // namespace norvel2
