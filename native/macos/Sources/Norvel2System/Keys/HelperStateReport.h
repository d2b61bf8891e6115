#pragma once

// The "HelperState" payload, gathered in one place for both of its senders: the host's
// once-a-second report and the key writer's report after lost key events (which adds "gap"
// and "keyState"), so the two always read the same things the same way.

#include <memory>
#include <optional>
#include <string>

#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2Contract/Schema.h"
#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2Platform/Keyboard/Keyboard.h"
#include "Norvel2Platform/Permissions/Permissions.h"

namespace norvel2 {

// What the report reads. A helper without a desktop has none of them: secure input is then
// off, accessibility and Screen Recording denied and the microphone undecided.
struct HelperStatePlatform {
    std::shared_ptr<Keyboard> keyboard;          // secure input and the session naming its holder
    std::shared_ptr<Applications> applications;  // the holder's name
    std::shared_ptr<Permissions> permissions;
};

// {"accessibility", "microphone", "screenCapture"} as they are now.
PermissionsClass permissionStates(const Permissions* permissions);

// "secureInput", "secureInputHolder" while it is on and known, "tapEnabled" and "permissions".
Schema helperStateRecord(const HelperStatePlatform& platform, bool tapEnabled);

// Its secure-input part alone: "secureInput" and, while it is on, "secureInputHolder".
Schema secureInputRecord(bool secureInput, const std::optional<std::string>& holder);

}  // namespace norvel2
