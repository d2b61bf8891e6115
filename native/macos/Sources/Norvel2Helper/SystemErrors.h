#pragma once

// The one place where the system helper's failures become wire codes and messages.

#include <exception>

#include "Norvel2Host/WireError.h"

namespace norvel2 {

enum class SystemErrorKind {
    unsupportedCommand,
    pasteBusy,
    clipboardWriteFailed,
    outputVolumeUnavailable,
    browserAccessFailed,
    captureFailed,
};

WireError systemWireError(SystemErrorKind kind);

// What a caught exception (`error` must not be null) means for a request whose work can fail
// only one way: each such request answers its own kind (`work`), whatever the error object
// says, so no error object of the system side ever crosses to the main process.
SystemErrorKind systemErrorKind(const std::exception_ptr& error, SystemErrorKind work);

}  // namespace norvel2
