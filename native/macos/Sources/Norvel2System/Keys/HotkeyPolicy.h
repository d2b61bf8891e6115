#pragma once

// Decides for every keyboard event whether it is a configured dictation shortcut that must be
// removed from the system's event stream, and keeps the push-to-talk hold and the cancel
// counter. A plain value without threads or clock: the hotkey tap keeps one under its lock
// and feeds it each event with the event's main-clock time.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2Contract/ValueSet.h"

namespace norvel2 {

class HotkeyPolicy {
public:
    // Event kinds in the key-event ring's numbering.
    static constexpr uint8_t kKeyDown = 0;
    static constexpr uint8_t kKeyUp = 1;
    static constexpr uint8_t kFlagsChanged = 2;

    // Modifier bits of events and shortcuts.
    static constexpr int64_t kShift = 1, kControl = 2, kOption = 4, kCommand = 8, kFn = 16, kCapsLock = 32;

    // When shortcuts of several actions match one event, the earlier action wins.
    static constexpr std::array<ShortcutAction, 5> priority{ShortcutAction::cancel, ShortcutAction::history,
                                                            ShortcutAction::record, ShortcutAction::repaste,
                                                            ShortcutAction::mode};

    std::vector<HotkeyShortcut> shortcuts;
    contract::Mode mode = contract::Mode::toggle;
    bool dictationActive = false;
    bool ownWindowFocused = false;
    bool suspended = false;

    // A push-to-talk hold is in progress.
    bool hotkeyDown() const { return heldRecord_.has_value(); }
    // Main-clock ns of the last start or end of a hold.
    uint64_t hotkeyTimestamp() const { return hotkeyTimestamp_; }
    uint64_t cancelCount() const { return cancelCount_; }
    // Holds started so far: tells the tap that one event ended a hold and began another.
    uint64_t holdsStarted() const { return holdsStarted_; }
    // The record shortcut that started the current hold.
    const std::optional<HotkeyShortcut>& heldRecord() const { return heldRecord_; }

    // kind: kKeyDown, kKeyUp or kFlagsChanged; modifiers: the 6-bit mask. True when the event
    // is to be swallowed. A key code outside 0..255 or an unknown kind changes nothing.
    bool handle(uint8_t kind, int64_t keyCode, int64_t modifiers, bool isRepeat, uint64_t timestamp);

    // Ends a hold because secure keyboard entry took the keyboard: returns the held shortcut
    // (none when no hold exists) and forgets its swallowed key, so the real key-up passes.
    std::optional<HotkeyShortcut> endHoldForSecureInput(uint64_t timestamp);

private:
    bool eligible(ShortcutAction action) const;
    void trigger(const HotkeyShortcut& shortcut, uint64_t timestamp);
    void endHold(uint64_t timestamp);

    uint64_t hotkeyTimestamp_ = 0;
    uint64_t cancelCount_ = 0;
    uint64_t holdsStarted_ = 0;
    std::optional<HotkeyShortcut> heldRecord_;
    std::array<bool, 256> swallowedKeys_{};
    int64_t previousModifiers_ = 0;
};

}  // namespace norvel2
