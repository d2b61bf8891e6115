#pragma once

// The one place where the system helper's failures become wire codes and messages: the
// helper's own refusals and every kind a system piece throws or reports through its sink.

#include <exception>

#include "Norvel2Host/WireError.h"
#include "Norvel2System/SystemError.h"

namespace norvel2 {

WireError systemWireError(SystemErrorKind kind);

// What a caught exception (`error` must not be null) means for a request whose work failed:
// the kind a SystemError carries, else the request's own kind (`work`), so no other error
// object of the system side ever crosses to the main process.
SystemErrorKind systemErrorKind(const std::exception_ptr& error, SystemErrorKind work);

}  // namespace norvel2
