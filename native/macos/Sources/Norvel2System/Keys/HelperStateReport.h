#pragma once

// The "HelperState" payload, built in one place for both of its senders: the host's
// once-a-second report and the key writer's report after lost key events (which adds "gap"
// and "keyState").

#include <optional>
#include <string>

#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2Contract/Schema.h"

namespace norvel2 {

struct HelperStateReading {
    bool secureInput = false;
    std::optional<std::string> secureInputHolder;  // reported only while secure input is on
    bool tapEnabled = false;
    PermissionsClass permissions;
};

Schema helperStateRecord(const HelperStateReading& reading);

// Its secure-input part alone: "secureInput" and, while it is on, "secureInputHolder".
Schema secureInputRecord(bool secureInput, const std::optional<std::string>& holder);

}  // namespace norvel2
