#pragma once

// What can go wrong in a system piece, as the piece knows it. The pieces throw SystemError or
// report a kind through their message sink; only the helper's error table turns a kind into
// a wire code and its text, so no piece writes an "Error" frame of its own.

#include <exception>
#include <stdexcept>

namespace norvel2 {

enum class SystemErrorKind {
    unsupportedCommand,
    pasteBusy,
    clipboardWriteFailed,
    outputVolumeUnavailable,
    browserAccessFailed,
    captureFailed,  // the capture could not be set up or started
    microphoneNotAuthorized,
    captureDeviceUnmatched,
    captureBusy,
    captureCancelled,
    captureLost,  // the device stopped before the capture delivered audio
};

class SystemError : public std::runtime_error {
public:
    explicit SystemError(SystemErrorKind kind, const char* what = "system error")
        : std::runtime_error(what), kind(kind) {}
    SystemErrorKind kind;
};

// What a caught exception (`error` must not be null) means for a request whose work failed:
// the kind a SystemError carries, else the request's own kind (`work`), so no other error
// object of the system side ever crosses to the main process.
inline SystemErrorKind systemErrorKind(const std::exception_ptr& error, SystemErrorKind work) {
    try {
        std::rethrow_exception(error);
    } catch (const SystemError& failure) {
        return failure.kind;
    } catch (...) {
        return work;
    }
}

}  // namespace norvel2
