#pragma once

// Whether secure keyboard entry is on (while it is, the event tap sees no keys) and which
// application holds it. Stateless; every reader answers "not available" rather than failing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Norvel2Contract/Schema.h"
#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2Platform/Keyboard/Keyboard.h"

namespace norvel2::SecureInputHolder {

using SessionReader = std::function<std::optional<SessionDictionary>()>;
// The display name of a process; none when there is no such application or no name.
using NameReader = std::function<std::optional<std::string>(int32_t pid)>;

// {"secureInput": active} plus "secureInputHolder" when active and a holder is found, as the
// "HelperState" report carries them. The session is read only when active.
Schema state(bool active, const SessionReader& session, const NameReader& name);

// The holder named in the login session's dictionary: its application's name, else "PID <pid>",
// cut to the payload's name length; none without a positive pid.
std::optional<std::string> holder(const std::optional<SessionDictionary>& session, const NameReader& name);

// The platform's readers: the keyboard's session dictionary, the workspace's application names.
SessionReader sessionReader(std::shared_ptr<const Keyboard> keyboard);
NameReader nameReader(std::shared_ptr<const Applications> applications);

// `state` with the platform's answers: secure input from the keyboard, names from the workspace.
Schema state(const std::shared_ptr<const Keyboard>& keyboard, const std::shared_ptr<const Applications>& applications);

}  // namespace norvel2::SecureInputHolder
