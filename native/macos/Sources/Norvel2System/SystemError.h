#pragma once

// What can go wrong in a system piece, as the piece knows it. The pieces throw SystemError or
// report a kind through their message sink; only the helper's error table turns a kind into
// a wire code and its text, so no piece writes an "Error" frame of its own.

#include <stdexcept>

namespace norvel2 {

enum class SystemErrorKind {
    unsupportedCommand,
    pasteBusy,
    clipboardWriteFailed,
    outputVolumeUnavailable,
    browserAccessFailed,
    captureFailed,              // the capture could not be set up or started
    microphoneNotAuthorized,
    captureDeviceUnmatched,
    captureBusy,
    captureCancelled,
    captureLost,                // the device stopped before the capture delivered audio
};

class SystemError : public std::runtime_error {
public:
    explicit SystemError(SystemErrorKind kind, const char* what = "system error")
        : std::runtime_error(what), kind(kind) {}
    SystemErrorKind kind;
};

}  // namespace norvel2
