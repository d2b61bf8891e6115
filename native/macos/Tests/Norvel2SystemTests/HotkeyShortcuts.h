// The shortcut records the hotkey tests configure: a key with modifiers, or modifiers alone.
#pragma once

#include "Norvel2Contract/NestedRecords.h"

#include <optional>

namespace norvel2 {

inline HotkeyShortcut keyShortcut(ShortcutAction action, int keyCode, int modifiers) {
    return HotkeyShortcut{action, keyCode, modifiers, contract::Trigger::key};
}

inline HotkeyShortcut modifierShortcut(ShortcutAction action, int modifiers) {
    return HotkeyShortcut{action, std::nullopt, modifiers, contract::Trigger::modifiers};
}

}  // namespace norvel2
