#pragma once

// The one place where the system helper's failures become wire codes and messages: the
// helper's own refusals and every kind a system piece throws or reports through its sink.

#include "Norvel2Host/WireError.h"
#include "Norvel2System/SystemError.h"

namespace norvel2 {

WireError systemWireError(SystemErrorKind kind);

}  // namespace norvel2
