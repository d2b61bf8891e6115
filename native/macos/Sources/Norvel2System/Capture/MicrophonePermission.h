#pragma once

#include "Norvel2Contract/ValueSet.h"
#include "Norvel2Platform/Permissions/Permissions.h"

namespace norvel2 {

// The microphone's permission state as the main process reads it; a restricted microphone
// counts as denied.
constexpr contract::Schema7 microphonePermission(MicrophoneAuthorization authorization) {
    switch (authorization) {
        case MicrophoneAuthorization::authorized:
            return contract::Schema7::granted;
        case MicrophoneAuthorization::notDetermined:
            return contract::Schema7::notDetermined;
        case MicrophoneAuthorization::denied:
        case MicrophoneAuthorization::restricted:
            return contract::Schema7::denied;
    }
    return contract::Schema7::denied;
}

}  // namespace norvel2
