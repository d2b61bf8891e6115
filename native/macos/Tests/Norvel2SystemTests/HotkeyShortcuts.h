// The shortcut records the hotkey tests configure: a key with modifiers, or modifiers alone.
#pragma once

#include "Norvel2Contract/NestedRecords.h"

#include <optional>

namespace norvel2 {

inline Schema9 keyShortcut(contract::Schema10 action, int keyCode, int modifiers) {
    return Schema9{action, keyCode, modifiers, contract::Trigger::key};
}

inline Schema9 modifierShortcut(contract::Schema10 action, int modifiers) {
    return Schema9{action, std::nullopt, modifiers, contract::Trigger::modifiers};
}

}  // namespace norvel2
