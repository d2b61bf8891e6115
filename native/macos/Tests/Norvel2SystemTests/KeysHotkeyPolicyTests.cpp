/*
 * Feeds key-down, key-up and flags-changed events to `HotkeyPolicy`. After each event it checks
 * whether the event was swallowed, whether a hold is active, the hold timestamp and the cancel
 * count. Table rows set the shortcuts, the mode and the dictation and focus flags, and a step can
 * change the policy through `before` just ahead of its event. Separate tests cover the initial
 * values, which shortcut is held, ending a hold when secure input starts, and one modifier change
 * ending one hold and starting another.
 */
#include "HotkeyShortcuts.h"
#include "Norvel2System/Keys/HotkeyPolicy.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace norvel2;

namespace {

using Action = ShortcutAction;
// Event kinds come from the policy's own constants; the table also feeds kind 3 to show that an
// unknown kind is ignored.
constexpr uint8_t kDown = HotkeyPolicy::kKeyDown;
constexpr uint8_t kUp = HotkeyPolicy::kKeyUp;
constexpr uint8_t kFlags = HotkeyPolicy::kFlagsChanged;

// macOS virtual key codes for Space, Escape, V and the fn key.
constexpr int kSpace = 49;
constexpr int kEscape = 53;
constexpr int kKeyV = 9;
constexpr int kFnKey = 63;

// Modifiers are bit masks. In these tests 1 goes with shift (key 56), 16 is fn and 32 is the caps
// lock bit.
const HotkeyShortcut kRecordSpace = keyShortcut(Action::record, kSpace, 6);  // control+option+Space, the start default
// A modifiers-only shortcut with no key code: fn (16) alone.
const HotkeyShortcut kRecordFn = modifierShortcut(Action::record, 16);

// One event and what must hold after it. `before` changes the configuration first.
struct Step {
    uint8_t kind;
    int keyCode;
    int modifiers;
    bool isRepeat;
    uint64_t timestamp;
    bool swallowed;
    bool hotkeyDown;
    uint64_t hotkeyTimestamp;
    uint64_t cancelCount;
    // Empty by default, so most steps leave the configuration as the case set it.
    std::function<void(HotkeyPolicy&)> before = {};
};

struct Case {
    std::string name;
    std::vector<HotkeyShortcut> shortcuts;
    contract::Mode mode;
    bool dictationActive;
    bool ownWindowFocused;
    std::vector<Step> steps;
};

constexpr auto PTT = contract::Mode::pushToTalk;
constexpr auto TOGGLE = contract::Mode::toggle;

// clang-format off
std::vector<Case> cases() {
    //   kind   key     mods rep  time  swallowed hotkeyDown hotkeyTs cancels
    return {
        {"default shortcut in toggle mode: down, repeats and up swallowed, no hold", {kRecordSpace}, TOGGLE, false, false,
         {{kDown, kSpace, 6, false, 100, true, false, 0, 0},
          {kDown, kSpace, 6, true, 150, true, false, 0, 0},
          {kDown, kSpace, 6, true, 160, true, false, 0, 0},
          {kUp, kSpace, 6, false, 200, true, false, 0, 0},
          {kDown, kSpace, 0, false, 300, false, false, 0, 0}}},
        {"caps lock on still matches a shortcut without the caps bit", {kRecordSpace}, TOGGLE, false, false,
         {{kDown, kSpace, 6 | 32, false, 100, true, false, 0, 0}}},
        {"a shortcut with the caps bit needs caps lock on", {keyShortcut(Action::record, kSpace, 6 | 32)}, TOGGLE, false, false,
         {{kDown, kSpace, 6, false, 100, false, false, 0, 0}, {kDown, kSpace, 38, false, 110, true, false, 0, 0}}},
        {"extra modifiers prevent a match", {kRecordSpace}, TOGGLE, false, false,
         {{kDown, kSpace, 7, false, 100, false, false, 0, 0}, {kDown, kSpace, 2, false, 110, false, false, 0, 0}}},
        {"push-to-talk key hold: repeat keeps the start time, key up ends it", {kRecordSpace}, PTT, false, false,
         {{kDown, kSpace, 6, false, 100, true, true, 100, 0},
          {kDown, kSpace, 6, true, 150, true, true, 100, 0},
          {kUp, kSpace, 6, false, 200, true, false, 200, 0}}},
        {"push-to-talk key hold ends when a shortcut modifier is released first", {kRecordSpace}, PTT, false, false,
         {{kDown, kSpace, 6, false, 100, true, true, 100, 0},
          {kFlags, 58, 2, false, 150, false, false, 150, 0},
          {kUp, kSpace, 2, false, 200, true, false, 150, 0}}},
        {"push-to-talk on fn alone: adding a modifier neither matches nor ends the hold, releasing fn ends it", {kRecordFn}, PTT, false, false,
         {{kFlags, kFnKey, 16, false, 100, true, true, 100, 0},
          {kFlags, 56, 17, false, 150, false, true, 100, 0},
          // Back to fn alone completes the combination again: swallowed, the hold goes on.
          {kFlags, 56, 16, false, 170, true, true, 100, 0},
          {kFlags, kFnKey, 0, false, 200, false, false, 200, 0}}},
        {"a modifiers shortcut matches only when the combination is completed", {modifierShortcut(Action::history, 6)}, TOGGLE, false, false,
         {{kFlags, 59, 2, false, 100, false, false, 0, 0},
          {kFlags, 58, 6, false, 110, true, false, 0, 0},
          {kFlags, 57, 6 | 32, false, 120, false, false, 0, 0},
          {kFlags, 58, 2, false, 130, false, false, 0, 0},
          {kFlags, 58, 6, false, 140, true, false, 0, 0}}},
        {"cancel is ignored while dictation is inactive", {keyShortcut(Action::cancel, kEscape, 0)}, TOGGLE, false, false,
         {{kDown, kEscape, 0, false, 100, false, false, 0, 0},
          {kUp, kEscape, 0, false, 110, false, false, 0, 0},
          {kDown, kEscape, 0, false, 200, true, false, 0, 1, [](HotkeyPolicy& p) { p.dictationActive = true; }},
          {kDown, kEscape, 0, true, 210, true, false, 0, 1},
          {kUp, kEscape, 0, false, 220, true, false, 0, 1},
          {kDown, kEscape, 0, false, 300, true, false, 0, 2}}},
        {"record is ignored while the own window has focus, unless dictation is active", {kRecordSpace}, PTT, false, true,
         {{kDown, kSpace, 6, false, 100, false, false, 0, 0},
          {kUp, kSpace, 6, false, 110, false, false, 0, 0},
          {kDown, kSpace, 6, false, 200, true, true, 200, 0, [](HotkeyPolicy& p) { p.dictationActive = true; }}}},
        {"repaste is ignored whenever the own window has focus", {keyShortcut(Action::repaste, kKeyV, 12)}, TOGGLE, true, true,
         {{kDown, kKeyV, 12, false, 100, false, false, 0, 0},
          {kDown, kKeyV, 12, false, 200, true, false, 0, 0, [](HotkeyPolicy& p) { p.ownWindowFocused = false; }}}},
        {"cancel outranks record although listed later", {kRecordSpace, keyShortcut(Action::cancel, kSpace, 6)}, PTT, true, false,
         {{kDown, kSpace, 6, false, 100, true, false, 0, 1}}},
        {"history outranks record and mode", {kRecordSpace, keyShortcut(Action::history, kSpace, 6), keyShortcut(Action::mode, kSpace, 6)}, PTT, false, false,
         {{kDown, kSpace, 6, false, 100, true, false, 0, 0}, {kUp, kSpace, 6, false, 110, true, false, 0, 0}}},
        {"within one action the earlier shortcut wins", {modifierShortcut(Action::record, 16), modifierShortcut(Action::record, 16 | 32)}, PTT, false, false,
         // Caps lock on: only the second shortcut agrees exactly, the first matches through masking.
         {{kFlags, kFnKey, 48, false, 100, true, true, 100, 0}}},
        {"suspended: nothing matches and repeats pass, but an earlier swallowed key-up is still swallowed", {kRecordSpace}, PTT, false, false,
         {{kDown, kSpace, 6, false, 100, true, true, 100, 0},
          {kDown, kSpace, 6, true, 150, false, true, 100, 0, [](HotkeyPolicy& p) { p.suspended = true; }},
          {kUp, kSpace, 6, false, 200, true, false, 200, 0},
          {kDown, kSpace, 6, false, 300, false, false, 200, 0},
          {kUp, kSpace, 6, false, 310, false, false, 200, 0}}},
        {"suspended: a modifier hold still ends on release", {kRecordFn}, PTT, false, false,
         {{kFlags, kFnKey, 16, false, 100, true, true, 100, 0},
          {kFlags, kFnKey, 0, false, 200, false, false, 200, 0, [](HotkeyPolicy& p) { p.suspended = true; }},
          {kFlags, kFnKey, 16, false, 300, false, false, 200, 0}}},
        {"repeat of a key that was never swallowed passes", {kRecordSpace}, TOGGLE, false, false,
         {{kDown, kSpace, 0, true, 100, false, false, 0, 0}}},
        {"a second record match during a hold changes nothing", {kRecordSpace, keyShortcut(Action::record, 50, 6)}, PTT, false, false,
         {{kDown, kSpace, 6, false, 100, true, true, 100, 0},
          {kDown, 50, 6, false, 150, true, true, 100, 0},
          {kUp, 50, 6, false, 160, true, true, 100, 0},
          {kUp, kSpace, 6, false, 200, true, false, 200, 0}}},
        {"key code above 255 or kind above 2 changes nothing", {kRecordSpace}, PTT, false, false,
         {{kDown, 256, 6, false, 100, false, false, 0, 0},
          {3, kSpace, 6, false, 110, false, false, 0, 0},
          {kDown, -1, 6, false, 120, false, false, 0, 0},
          {kDown, kSpace, 6, false, 130, true, true, 130, 0},
          {kUp, 256 + kSpace, 6, false, 140, false, true, 130, 0}}},
    };
}
// clang-format on

TEST(KeysHotkeyPolicyTest, CaseTable) {
    // Caps lock (32) in an event is ignored unless the shortcut itself contains it, and any other
    // extra modifier prevents a match. Toggle mode swallows the matching down, its repeats and its
    // up without starting a hold. Push-to-talk starts a hold on the down and ends it on the up, or
    // earlier when a shortcut modifier is released first; the later key-up is still swallowed.
    for (const Case& c : cases()) {
        // Cancel only counts while dictation is active, and it outranks record. History outranks
        // record and mode. Within one action, the shortcut listed first wins.
        SCOPED_TRACE(c.name);
        // A fresh policy per case keeps holds and counters from leaking between rows.
        HotkeyPolicy policy;
        policy.shortcuts = c.shortcuts;
        policy.mode = c.mode;
        policy.dictationActive = c.dictationActive;
        policy.ownWindowFocused = c.ownWindowFocused;
        // Suspension stops new matches and lets repeats pass, but a key-up whose down was
        // swallowed is still swallowed, and a modifier hold still ends on release. Key codes
        // outside 0 to 255 and kinds above 2 change nothing.
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i << " at " << s.timestamp);
            // Runs before `handle`, so the changed flag already applies to this step's event.
            if (s.before) s.before(policy);
            EXPECT_EQ(policy.handle(s.kind, s.keyCode, s.modifiers, s.isRepeat, s.timestamp), s.swallowed);
            EXPECT_EQ(policy.hotkeyDown(), s.hotkeyDown);
            EXPECT_EQ(policy.hotkeyTimestamp(), s.hotkeyTimestamp);
            EXPECT_EQ(policy.cancelCount(), s.cancelCount);
        }
    }
}

TEST(KeysHotkeyPolicyTest, InitialValues) {
    HotkeyPolicy policy;
    EXPECT_TRUE(policy.shortcuts.empty());
    // The default mode is toggle, so a policy that is never configured starts no holds.
    EXPECT_EQ(policy.mode, contract::Mode::toggle);
    EXPECT_FALSE(policy.dictationActive || policy.ownWindowFocused || policy.suspended || policy.hotkeyDown());
    EXPECT_EQ(policy.hotkeyTimestamp(), 0u);
    EXPECT_EQ(policy.cancelCount(), 0u);
}

TEST(KeysHotkeyPolicyTest, HeldShortcutIsTheOneThatMatched) {
    HotkeyPolicy policy;
    policy.mode = PTT;
    policy.shortcuts = {modifierShortcut(Action::record, 16), modifierShortcut(Action::record, 16 | 32)};
    // Mask 48 is fn plus caps lock: both shortcuts match, and the test expects the first one
    // listed to be held.
    EXPECT_TRUE(policy.handle(kFlags, kFnKey, 48, false, 100));
    ASSERT_TRUE(policy.heldRecord());
    EXPECT_EQ(*policy.heldRecord(), policy.shortcuts[0]);
}

TEST(KeysHotkeyPolicyTest, SecureInputEndOfAKeyHoldLetsTheRealKeyUpPass) {
    HotkeyPolicy policy;
    policy.mode = PTT;
    policy.shortcuts = {kRecordSpace};
    // With no hold active there is nothing to end: the result is empty and the timestamp stays 0.
    EXPECT_EQ(policy.endHoldForSecureInput(50), std::nullopt);
    EXPECT_EQ(policy.hotkeyTimestamp(), 0u);

    EXPECT_TRUE(policy.handle(kDown, kSpace, 6, false, 100));
    // Returns the shortcut whose hold ended and stamps the end time.
    EXPECT_EQ(policy.endHoldForSecureInput(180), kRecordSpace);
    EXPECT_FALSE(policy.hotkeyDown());
    EXPECT_EQ(policy.hotkeyTimestamp(), 180u);
    // Because the hold already ended, the real key-up is not swallowed and does not move the
    // timestamp.
    EXPECT_FALSE(policy.handle(kUp, kSpace, 6, false, 250));
    EXPECT_EQ(policy.hotkeyTimestamp(), 180u);
}

TEST(KeysHotkeyPolicyTest, SecureInputEndOfAModifierHoldForgetsThePreviousModifiers) {
    // With the previous mask reset to 0, fn still held after secure input ends counts as newly completed.
    HotkeyPolicy policy;
    policy.mode = PTT;
    policy.shortcuts = {kRecordFn};
    EXPECT_TRUE(policy.handle(kFlags, kFnKey, 16, false, 100));
    EXPECT_EQ(policy.endHoldForSecureInput(150), kRecordFn);
    // The same fn-only mask as at 100 ms is read as a new completion because the remembered mask
    // was reset, so a fresh hold starts at 300.
    EXPECT_TRUE(policy.handle(kFlags, kFnKey, 16, false, 300));
    EXPECT_TRUE(policy.hotkeyDown());
    EXPECT_EQ(policy.hotkeyTimestamp(), 300u);
}

TEST(KeysHotkeyPolicyTest, OneModifierChangeCanEndOneHoldAndStartAnother) {
    // shift+fn held, shift released: the shift+fn hold ends and the fn hold starts on the same event.
    HotkeyPolicy policy;
    policy.mode = PTT;
    policy.shortcuts = {modifierShortcut(Action::record, 17), kRecordFn};
    // Mask 16 matches only the fn shortcut, the second in the list.
    EXPECT_TRUE(policy.handle(kFlags, kFnKey, 16, false, 100));
    EXPECT_EQ(policy.holdsStarted(), 1u);
    EXPECT_EQ(*policy.heldRecord(), kRecordFn);
    // Adding shift completes the shift+fn shortcut, and the event is swallowed, but the running
    // hold is kept, so no second hold starts.
    EXPECT_TRUE(policy.handle(kFlags, 56, 17, false, 150)) << "not a hold change: fn stays held";
    EXPECT_EQ(policy.holdsStarted(), 1u);

    HotkeyPolicy second;
    second.mode = PTT;
    second.shortcuts = {modifierShortcut(Action::record, 17), kRecordFn};
    // Shift+fn completes first, so the first shortcut is held.
    EXPECT_TRUE(second.handle(kFlags, 56, 17, false, 100));
    EXPECT_EQ(*second.heldRecord(), second.shortcuts[0]);
    // Releasing shift ends that hold and completes fn alone on the same event, starting a second
    // hold stamped 200.
    EXPECT_TRUE(second.handle(kFlags, 56, 16, false, 200));
    EXPECT_TRUE(second.hotkeyDown());
    EXPECT_EQ(*second.heldRecord(), kRecordFn);
    EXPECT_EQ(second.hotkeyTimestamp(), 200u);
    EXPECT_EQ(second.holdsStarted(), 2u);
}

}  // namespace
