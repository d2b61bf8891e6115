#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "Norvel2Platform/Keyboard/Keyboard.h"

namespace norvel2 {

// A key layout of the simulated keyboard: plain data, so tests can register their own. Apart
// from the keyboard's event stream on purpose: translating a key needs no lock and no thread.
struct SimulatedKeyLayout {
    // Per key code the text without and with Shift.
    std::map<uint16_t, std::array<std::u16string, 2>> keys;
    // Keys that wait for the next key.
    std::set<uint16_t> deadKeys;

    // What an application types for the key under the event's flags (Shift, Caps Lock on
    // letters); "" for a key the layout lacks.
    std::u16string typedText(uint16_t keyCode, uint64_t eventFlags) const;

    // `Keyboard::translateKey` on this layout. No composition table: a pending dead key's own
    // character comes before the next key's text.
    KeyTranslation translate(uint16_t keyCode, KeyAction action, uint32_t modifierKeyState, uint32_t options,
                             uint32_t& deadKeyState, size_t maxLength) const;
};

// The layouts every simulated keyboard starts with, by input-source name:
// "com.apple.keylayout.US", "com.apple.keylayout.German" (Y and Z swapped, dead circumflex and
// acute) and "com.apple.keylayout.Russian" (no Latin letters).
std::map<std::string, SimulatedKeyLayout> builtInKeyLayouts();

}  // namespace norvel2
