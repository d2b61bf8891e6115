#pragma once

// A display name for every key code 0 to 127 under the current keyboard layout, for showing
// shortcuts. Stateless; a key that cannot be named is "Key <code>".

#include <vector>

#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2Platform/Keyboard/Keyboard.h"

namespace norvel2::SystemKeyNames {

// 128 rows, key codes 0 to 127 in ascending order.
std::vector<KeyName> read(const Keyboard& keyboard);

}  // namespace norvel2::SystemKeyNames
