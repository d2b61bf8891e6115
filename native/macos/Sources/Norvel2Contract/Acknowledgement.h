#pragma once

#include "Norvel2Contract/MessageType.h"
#include "Norvel2Contract/Schema.h"

namespace norvel2 {

// The "Ack" payload for a request: {"command": the request's wire name}. A type that is not a
// command leaves the field empty, which the frame writer refuses.
Schema ackRecord(MessageType request);

}  // namespace norvel2
