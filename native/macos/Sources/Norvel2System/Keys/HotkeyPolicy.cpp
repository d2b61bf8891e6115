#include "Norvel2System/Keys/HotkeyPolicy.h"

namespace norvel2 {

namespace {

// Caps lock is a toggle the user rarely means as part of a shortcut: it counts only for
// shortcuts that name it.
int64_t effectiveModifiers(int64_t modifiers, const HotkeyShortcut& shortcut) {
    return (shortcut.modifiers & HotkeyPolicy::kCapsLock) != 0 ? modifiers : (modifiers & ~HotkeyPolicy::kCapsLock);
}

}  // namespace

bool HotkeyPolicy::eligible(ShortcutAction action) const {
    switch (action) {
        case ShortcutAction::cancel:
            return dictationActive;
        case ShortcutAction::record:
            return !ownWindowFocused || dictationActive;
        case ShortcutAction::repaste:
            return !ownWindowFocused;
        case ShortcutAction::history:
        case ShortcutAction::mode:
            return true;
    }
    return false;
}

void HotkeyPolicy::endHold(uint64_t timestamp) {
    heldRecord_.reset();
    hotkeyTimestamp_ = timestamp;
}

void HotkeyPolicy::trigger(const HotkeyShortcut& shortcut, uint64_t timestamp) {
    switch (shortcut.action) {
        case ShortcutAction::record:
            if (mode == contract::Mode::pushToTalk && !heldRecord_) {
                heldRecord_ = shortcut;
                hotkeyTimestamp_ = timestamp;
                ++holdsStarted_;
            }
            break;
        case ShortcutAction::cancel:
            ++cancelCount_;
            break;
        case ShortcutAction::history:
        case ShortcutAction::repaste:
        case ShortcutAction::mode:
            break;
    }
}

bool HotkeyPolicy::handle(uint8_t kind, int64_t keyCode, int64_t modifiers, bool isRepeat, uint64_t timestamp) {
    if (keyCode < 0 || keyCode > 255 || kind > kFlagsChanged) return false;
    const auto key = static_cast<size_t>(keyCode);

    if (kind == kKeyUp) {
        // A key whose key-down was swallowed keeps its key-up out of the event stream too.
        const bool swallowed = swallowedKeys_[key];
        swallowedKeys_[key] = false;
        if (heldRecord_ && heldRecord_->trigger == contract::Trigger::key && heldRecord_->keyCode == keyCode) {
            endHold(timestamp);
        }
        previousModifiers_ = modifiers;
        return swallowed;
    }

    if (kind == kFlagsChanged && heldRecord_ && (heldRecord_->modifiers & ~modifiers) != 0) endHold(timestamp);

    if (suspended) {
        previousModifiers_ = modifiers;
        return false;
    }

    for (const ShortcutAction action : priority) {
        if (!eligible(action)) continue;
        for (const HotkeyShortcut& shortcut : shortcuts) {
            if (shortcut.action != action) continue;
            const int64_t effective = effectiveModifiers(modifiers, shortcut);
            if (effective != shortcut.modifiers) continue;
            if (shortcut.trigger == contract::Trigger::key) {
                if (kind != kKeyDown || shortcut.keyCode != keyCode) continue;
                swallowedKeys_[key] = true;
            } else {
                // Only the event that completes the combination matches, not later changes
                // that leave it complete.
                if (kind != kFlagsChanged || effectiveModifiers(previousModifiers_, shortcut) == effective) continue;
            }
            if (!isRepeat) trigger(shortcut, timestamp);
            previousModifiers_ = modifiers;
            return true;
        }
    }

    // Auto-repeats of a swallowed key stay swallowed.
    const bool result = kind == kKeyDown && isRepeat && swallowedKeys_[key];
    previousModifiers_ = modifiers;
    return result;
}

std::optional<HotkeyShortcut> HotkeyPolicy::endHoldForSecureInput(uint64_t timestamp) {
    if (!heldRecord_) return std::nullopt;
    std::optional<HotkeyShortcut> held = heldRecord_;
    if (held->keyCode && *held->keyCode >= 0 && *held->keyCode <= 255) {
        swallowedKeys_[static_cast<size_t>(*held->keyCode)] = false;
    }
    previousModifiers_ = 0;
    endHold(timestamp);
    return held;
}

}  // namespace norvel2
