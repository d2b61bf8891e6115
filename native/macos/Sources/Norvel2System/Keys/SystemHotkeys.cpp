#include "Norvel2System/Keys/SystemHotkeys.h"

#include <algorithm>

namespace norvel2::SystemHotkeys {

namespace {

template <class T>
const T* valueOf(const SessionDictionary& entry, const char* key) {
    const auto found = entry.find(key);
    return found == entry.end() ? nullptr : std::get_if<T>(&found->second);
}

int64_t modifierMask(int64_t carbon) {
    int64_t mask = 0;
    if (carbon & CarbonModifier::shift) mask |= 1;
    if (carbon & CarbonModifier::control) mask |= 2;
    if (carbon & CarbonModifier::option) mask |= 4;
    if (carbon & CarbonModifier::command) mask |= 8;
    return mask;
}

}  // namespace

std::optional<std::vector<SystemHotkey>> fromSymbolicHotKeys(const SymbolicHotKeys& hotkeys) {
    if (hotkeys.status != 0 || !hotkeys.entries) return std::nullopt;
    std::vector<SystemHotkey> result;
    for (const auto& entry : *hotkeys.entries) {
        if (!entry) return std::nullopt;  // not a list of dictionaries
        const bool* enabled = valueOf<bool>(*entry, symbolicHotKeyEnabledKey);
        const int64_t* code = valueOf<int64_t>(*entry, symbolicHotKeyCodeKey);
        const int64_t* modifiers = valueOf<int64_t>(*entry, symbolicHotKeyModifiersKey);
        // Disabled entries, and those on the "no key" code 65535, are not shortcuts anyone can press.
        if (!enabled || !*enabled || !code || *code < 0 || *code > 255 || !modifiers) continue;
        const SystemHotkey hotkey{*code, modifierMask(*modifiers)};
        if (std::find(result.begin(), result.end(), hotkey) == result.end()) result.push_back(hotkey);
    }
    if (result.size() > maximumCount) return std::nullopt;
    return result;
}

std::optional<std::vector<SystemHotkey>> read(const Keyboard& keyboard) {
    return fromSymbolicHotKeys(keyboard.copySymbolicHotKeys());
}

}  // namespace norvel2::SystemHotkeys
