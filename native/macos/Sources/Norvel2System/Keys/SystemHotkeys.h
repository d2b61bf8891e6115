#pragma once

// The system-wide keyboard shortcuts that are enabled, so the main process can warn when a
// dictation shortcut collides with one. Stateless.

#include <optional>
#include <vector>

#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2Platform/Keyboard/Keyboard.h"

namespace norvel2::SystemHotkeys {

// At most this many distinct shortcuts are reported; more means the list is not trusted.
inline constexpr size_t maximumCount = 256;

// Enabled shortcuts as (key code, modifiers) with the 4-bit mask shift 1, control 2, option 4,
// command 8; each pair once, in the system's order. None when the system gives no usable list.
std::optional<std::vector<SystemHotkey>> read(const Keyboard& keyboard);

// The same over a list as the system gives it.
std::optional<std::vector<SystemHotkey>> fromSymbolicHotKeys(const SymbolicHotKeys& hotkeys);

}  // namespace norvel2::SystemHotkeys
