/*
 * Tests the Keyboard interface on the simulated desktop: session event taps that see, pass or
 * swallow key events, events posted to the session or to one process, command-V pasting, system
 * disable notices, trust, held-key state, idle time and layout translation. TapLog turns each
 * callback into a text line and keeps the calling thread, so tests can compare the order of events
 * and check where callbacks ran. Fixture tests install taps with installTap, which enables the tap
 * at once; the concurrency tests build their own desktop and often schedule the tap on a
 * SerialQueue, invalidating the tap before stopping the queue.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DesktopDriver.h"
#include "MovingClock.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using test::DesktopDriver;
using test::simulatedDesktopDriver;

// Masks key down, key up and modifier changes; the tap-disabled notices reach the callback without
// a bit here, as the disable test shows.
constexpr uint64_t keyMask =
    eventMaskBit(EventType::keyDown) | eventMaskBit(EventType::keyUp) | eventMaskBit(EventType::flagsChanged);

// What a tap saw, as "down 0", "flags 56 131072" (the flags in decimal), "up 0", "disabled-timeout", ...
class TapLog {
public:
    // Builds the line before taking the lock, then appends the line and the thread id together, so
    // lines and threads stay index for index.
    void add(EventType type, const KeyboardEvent& event) {
        std::string line;
        switch (type) {
            case EventType::keyDown:
                line = "down " + std::to_string(event.keyCode);
                break;
            case EventType::keyUp:
                line = "up " + std::to_string(event.keyCode);
                break;
            case EventType::flagsChanged:
                // A modifier press is logged as a flags change with its key code and flags, not as
                // a down or up.
                line = "flags " + std::to_string(event.keyCode) + " " + std::to_string(event.flags);
                break;
            case EventType::tapDisabledByTimeout:
                line = "disabled-timeout";
                break;
            case EventType::tapDisabledByUserInput:
                line = "disabled-userInput";
                break;
            default:
                // Any other event type is logged by its numeric value.
                line = "type " + std::to_string(static_cast<uint32_t>(type));
                break;
        }
        // Callbacks may run on a queue thread while the test thread reads the log.
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(line);
        threads_.push_back(std::this_thread::get_id());
    }
    // Returns a copy taken under the lock, so the caller can read it while callbacks keep adding
    // lines.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> guard(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::thread::id> threads_;
};

// Makes an event with key code 0 whose unicode text is set to text, so what gets typed comes from
// the text, not the key; it uses EXPECT_* because ASSERT_* needs a void function.
KeyboardEvent textEvent(Keyboard& keyboard, const std::u16string& text, bool keyDown) {
    auto source = keyboard.createEventSource(EventSourceState::hidSystem);
    EXPECT_TRUE(source);
    auto event = keyboard.createKeyboardEvent(*source, 0, keyDown);
    EXPECT_TRUE(event);
    event->unicode = text;
    return *event;
}

// Posts a key down and then a key up carrying the same text, to one process when pid is set and to
// the session otherwise.
void postText(Keyboard& keyboard, const std::u16string& text, std::optional<pid_t> pid = std::nullopt) {
    for (bool down : {true, false}) {
        auto event = textEvent(keyboard, text, down);
        if (pid) {
            keyboard.postToPid(*pid, event);
        } else {
            keyboard.post(event);
        }
    }
}

class DesktopKeyboardTest : public ::testing::Test {
protected:
    DesktopDriver desktop = simulatedDesktopDriver();
    TapLog seen;

    // A null decide passes every event. The tap is enabled here because a new tap starts disabled.
    std::shared_ptr<EventTap> installTap(std::function<TapVerdict(EventType, const KeyboardEvent&)> decide = nullptr) {
        auto tap = desktop.keyboard->createSessionTap(keyMask, [this, decide](EventType type, const KeyboardEvent& e) {
            seen.add(type, e);
            return decide ? decide(type, e) : TapVerdict::pass;
        });
        EXPECT_TRUE(tap);
        if (tap) tap->setEnabled(true);
        return tap;
    }
};

TEST_F(DesktopKeyboardTest, TapSeesInjectedEventsInOrderWithModifierFlags) {
    auto tap = installTap();
    desktop.pressKey(VirtualKey::ansiA);
    desktop.releaseKey(VirtualKey::ansiA);
    desktop.pressKey(VirtualKey::shift);
    desktop.pressKey(VirtualKey::ansiB);
    desktop.releaseKey(VirtualKey::ansiB);
    desktop.releaseKey(VirtualKey::shift);
    // Shift shows only as flags changes, once with the shift flag set and once cleared, while A
    // and B give down and up lines.
    EXPECT_EQ(seen.lines(),
              (std::vector<std::string>{"down 0", "up 0", "flags 56 131072", "down 11", "up 11", "flags 56 0"}));
}

// The mask holds key up only.
TEST_F(DesktopKeyboardTest, DisabledUnmaskedOrInvalidatedTapsSeeNothing) {
    auto tap = desktop.keyboard->createSessionTap(eventMaskBit(EventType::keyUp),
                                                  [this](EventType type, const KeyboardEvent& e) {
                                                      seen.add(type, e);
                                                      return TapVerdict::pass;
                                                  });
    ASSERT_TRUE(tap);
    EXPECT_FALSE(tap->isEnabled());  // made disabled
    desktop.pressKey(VirtualKey::ansiA);
    desktop.releaseKey(VirtualKey::ansiA);
    // The press and release before this were not seen because the tap was still disabled.
    tap->setEnabled(true);
    desktop.pressKey(VirtualKey::ansiA);  // not in the mask
    desktop.releaseKey(VirtualKey::ansiA);
    tap->invalidate();
    EXPECT_FALSE(tap->isEnabled());
    desktop.pressKey(VirtualKey::ansiA);
    desktop.releaseKey(VirtualKey::ansiA);
    // Of the three presses and releases, only the release made while the tap was enabled and still
    // valid was seen.
    EXPECT_EQ(seen.lines(), std::vector<std::string>{"up 0"});
}

TEST_F(DesktopKeyboardTest, SwallowedEventNeverReachesTheFocusedField) {
    pid_t editor = desktop.launchApplication("Editor");
    AXElement field = desktop.addFocusedField(editor);
    auto tap = installTap([](EventType, const KeyboardEvent& e) {
        return e.keyCode == VirtualKey::ansiB ? TapVerdict::swallow : TapVerdict::pass;
    });
    EXPECT_TRUE(desktop.pressKey(VirtualKey::ansiA));
    EXPECT_TRUE(desktop.releaseKey(VirtualKey::ansiA));
    // pressKey returns false when the tap swallowed the event, and the key then never types into
    // the field.
    EXPECT_FALSE(desktop.pressKey(VirtualKey::ansiB));
    EXPECT_FALSE(desktop.releaseKey(VirtualKey::ansiB));
    EXPECT_TRUE(desktop.pressKey(VirtualKey::ansiC));
    EXPECT_TRUE(desktop.releaseKey(VirtualKey::ansiC));
    EXPECT_EQ(desktop.fieldText(field), "ac");
    // The tap saw all six events, the swallowed ones too.
    EXPECT_EQ(seen.lines().size(), 6u);
}

TEST_F(DesktopKeyboardTest, SyntheticTypingLandsOnlyInTheFrontApplicationsFocusedField) {
    pid_t back = desktop.launchApplication("Back");
    AXElement backField = desktop.addFocusedField(back);
    pid_t front = desktop.launchApplication("Front");
    AXElement frontField = desktop.addFocusedField(front);
    auto tap = installTap();

    // UTF-16 text, compared below as the field's UTF-8 text.
    postText(*desktop.keyboard, u"hé😀");
    EXPECT_EQ(desktop.fieldText(frontField), "hé😀");
    // A session post types only into the front application's focused field.
    EXPECT_EQ(desktop.fieldText(backField), "");
    // Posted to the session, it passed the tap like a typed key.
    EXPECT_EQ(seen.lines(), (std::vector<std::string>{"down 0", "up 0"}));

    // Posted to one process: only that one, whether in front or not, past the taps.
    postText(*desktop.keyboard, u"x", back);
    EXPECT_EQ(desktop.fieldText(backField), "x");
    EXPECT_EQ(desktop.fieldText(frontField), "hé😀");
    // Posted to one process, the text skipped the tap: the log still holds only the two earlier
    // lines.
    EXPECT_EQ(seen.lines().size(), 2u);
}

TEST_F(DesktopKeyboardTest, CommandVPastesThePasteboardIntoTheFrontField) {
    pid_t editor = desktop.launchApplication("Editor");
    AXElement field = desktop.addFocusedField(editor);
    ASSERT_TRUE(desktop.pasteboard->setString("pasted", PasteboardType::string));
    auto source = desktop.keyboard->createEventSource(EventSourceState::hidSystem);
    for (bool down : {true, false}) {
        auto event = desktop.keyboard->createKeyboardEvent(*source, VirtualKey::ansiV, down);
        ASSERT_TRUE(event);
        // The event carries only the command flag; with V this pastes the pasteboard string rather
        // than typing a character.
        event->flags = EventFlag::command;
        desktop.keyboard->post(*event);
    }
    EXPECT_EQ(desktop.fieldText(field), "pasted");
}

TEST_F(DesktopKeyboardTest, SystemDisablesTheTapAndTheCallbackHearsOfIt) {
    std::shared_ptr<EventTap> tap;
    bool reenable = true;
    // tap is captured by reference and assigned when installTap returns; the callback reads it
    // only during systemDisablesTaps, after the assignment.
    tap = installTap([&](EventType type, const KeyboardEvent&) {
        if (reenable && type == EventType::tapDisabledByUserInput) tap->setEnabled(true);
        return TapVerdict::pass;
    });
    desktop.systemDisablesTaps(false);
    // The callback re-enabled the tap while handling the user-input notice.
    EXPECT_TRUE(tap->isEnabled());
    reenable = false;
    desktop.systemDisablesTaps(true);
    // With reenable false, the timeout disable stays in effect.
    EXPECT_FALSE(tap->isEnabled());
    desktop.pressKey(VirtualKey::ansiA);  // a disabled tap sees nothing
    EXPECT_EQ(seen.lines(), (std::vector<std::string>{"disabled-userInput", "disabled-timeout"}));
}

TEST_F(DesktopKeyboardTest, NoTapWithoutAccessibilityAndNoKeysWhileItIsRevoked) {
    // Without accessibility trust no tap can be created: createSessionTap returns nullptr.
    desktop.setAccessibilityTrusted(false);
    EXPECT_EQ(
        desktop.keyboard->createSessionTap(keyMask, [](EventType, const KeyboardEvent&) { return TapVerdict::pass; }),
        nullptr);
    desktop.setAccessibilityTrusted(true);
    auto tap = installTap();
    desktop.setAccessibilityTrusted(false);
    // Pressed while trust was revoked, this key is not seen even after trust comes back; only the
    // later release is logged.
    desktop.pressKey(VirtualKey::ansiA);
    desktop.setAccessibilityTrusted(true);
    desktop.releaseKey(VirtualKey::ansiA);
    EXPECT_EQ(seen.lines(), std::vector<std::string>{"up 0"});
}

TEST_F(DesktopKeyboardTest, KeyStateFollowsHeldKeys) {
    // keyState reports each held key separately: releasing A leaves option still held.
    EXPECT_FALSE(desktop.keyboard->keyState(EventSourceState::combinedSession, VirtualKey::ansiA));
    desktop.pressKey(VirtualKey::ansiA);
    desktop.pressKey(VirtualKey::option);
    EXPECT_TRUE(desktop.keyboard->keyState(EventSourceState::combinedSession, VirtualKey::ansiA));
    EXPECT_TRUE(desktop.keyboard->keyState(EventSourceState::combinedSession, VirtualKey::option));
    desktop.releaseKey(VirtualKey::ansiA);
    EXPECT_FALSE(desktop.keyboard->keyState(EventSourceState::combinedSession, VirtualKey::ansiA));
    EXPECT_TRUE(desktop.keyboard->keyState(EventSourceState::combinedSession, VirtualKey::option));
}

TEST_F(DesktopKeyboardTest, IdleTimeCountsFromTheLastKeyDownOnTheClock) {
    desktop.pressKey(VirtualKey::ansiA);
    desktop.releaseKey(VirtualKey::ansiA);
    desktop.clock->advance(std::chrono::milliseconds(1500));
    // The 1500 ms advance after the key down gives exactly 1.5 seconds.
    EXPECT_DOUBLE_EQ(desktop.keyboard->secondsSinceLastEventType(EventSourceState::combinedSession, EventType::keyDown),
                     1.5);
}

// Key names as a display would show them: the translation of a key without modifiers.
std::u16string display(Keyboard& keyboard, InputSource source, uint16_t keyCode) {
    auto layout = keyboard.layoutData(source);
    if (!layout) return u"<none>";
    // Dead-key state starts at 0 and, with the no-dead-keys option, a key is translated on its
    // own.
    uint32_t dead = 0;
    auto translated = keyboard.translateKey(*layout, keyCode, KeyAction::display, 0, keyboard.keyboardType(),
                                            keyTranslateNoDeadKeysMask, dead, 4);
    return translated.status == 0 ? translated.text : u"<error>";
}

TEST_F(DesktopKeyboardTest, LayoutTranslationFollowsTheCurrentLayout) {
    Keyboard& keyboard = *desktop.keyboard;
    EXPECT_EQ(display(keyboard, InputSource::currentKeyboard, VirtualKey::ansiZ), u"z");
    // The keypad enter key displays as the single control character "\x03".
    EXPECT_EQ(display(keyboard, InputSource::currentKeyboard, VirtualKey::keypadEnter), u"\x03");

    auto layout = keyboard.layoutData(InputSource::currentKeyboard);
    ASSERT_TRUE(layout);
    uint32_t dead = 0;
    // The modifier argument is the Carbon modifier bits shifted down by 8; command leaves V as
    // "v", while shift turns 2 into "@".
    auto withCommand = keyboard.translateKey(*layout, VirtualKey::ansiV, KeyAction::down, CarbonModifier::command >> 8,
                                             keyboard.keyboardType(), keyTranslateNoDeadKeysMask, dead, 8);
    EXPECT_EQ(withCommand.status, 0);
    EXPECT_EQ(withCommand.text, u"v");
    auto shifted = keyboard.translateKey(*layout, VirtualKey::ansi2, KeyAction::down, CarbonModifier::shift >> 8,
                                         keyboard.keyboardType(), 0, dead, 8);
    EXPECT_EQ(shifted.text, u"@");
}

// An enabled tap whose callbacks run on `queue`: it logs what it sees and answers by `decide`.
std::shared_ptr<EventTap> scheduledTap(DesktopDriver& desktop, const std::shared_ptr<SerialQueue>& queue, TapLog& seen,
                                       std::function<TapVerdict(EventType, const KeyboardEvent&)> decide) {
    // seen is captured by reference, so the caller's TapLog must outlive the tap. The tap is
    // scheduled on the queue before it is enabled.
    auto tap = desktop.keyboard->createSessionTap(keyMask, [&seen, decide](EventType type, const KeyboardEvent& e) {
        seen.add(type, e);
        return decide(type, e);
    });
    // Returns nullptr when the tap cannot be created.
    if (!tap) return nullptr;
    tap->schedule(queue);
    tap->setEnabled(true);
    return tap;
}

TEST(DesktopKeyboardConcurrencyTest, ScheduledTapRunsOnItsQueueAndSeesEventsInOrder) {
    DesktopDriver desktop = simulatedDesktopDriver();
    auto queue = std::make_shared<SerialQueue>("Norvel2.EventTap");
    TapLog seen;
    auto tap = scheduledTap(desktop, queue, seen, [](EventType, const KeyboardEvent& e) {
        return e.keyCode == VirtualKey::ansiQ ? TapVerdict::swallow : TapVerdict::pass;
    });
    ASSERT_TRUE(tap);
    pid_t editor = desktop.launchApplication("Editor");
    AXElement field = desktop.addFocusedField(editor);

    // Events come from a separate user thread, while the tap callbacks run on the queue's thread.
    std::thread user([&] {
        for (uint16_t key : {VirtualKey::ansiH, VirtualKey::ansiQ, VirtualKey::ansiI}) {
            desktop.pressKey(key);
            desktop.releaseKey(key);
        }
    });
    user.join();
    // Q was logged even though it was swallowed; the field below shows it never typed.
    EXPECT_EQ(seen.lines(), (std::vector<std::string>{"down 4", "up 4", "down 12", "up 12", "down 34", "up 34"}));
    // queue->sync returns the lambda's value, the id of the queue's thread.
    std::thread::id queueThread = queue->sync([] { return std::this_thread::get_id(); });
    for (auto thread : seen.threads()) EXPECT_EQ(thread, queueThread);
    EXPECT_EQ(desktop.fieldText(field), "hi");
    // The tap is invalidated before its queue is stopped.
    tap->invalidate();
    queue->stop();
}

// A tap that types a key of its own whenever it sees "a": its post must not wait for the event
// the tap is holding (that wait only ends when the tap times out on real time and is disabled).
TEST(DesktopKeyboardConcurrencyTest, ScheduledTapThatPostsFromItsCallbackStaysEnabled) {
    DesktopDriver desktop = simulatedDesktopDriver();
    auto queue = std::make_shared<SerialQueue>("Norvel2.EventTap");
    TapLog seen;
    auto tap = scheduledTap(desktop, queue, seen, [&](EventType type, const KeyboardEvent& e) {
        // The test on empty unicode tells the real A from the tap's own posted text, which also
        // has key code 0, so the tap posts only once and not for its own key.
        if (type == EventType::keyDown && e.keyCode == VirtualKey::ansiA && e.unicode.empty())
            postText(*desktop.keyboard, u"x");
        return TapVerdict::pass;
    });
    ASSERT_TRUE(tap);
    pid_t editor = desktop.launchApplication("Editor");
    AXElement field = desktop.addFocusedField(editor);

    EXPECT_TRUE(desktop.pressKey(VirtualKey::ansiA));
    desktop.releaseKey(VirtualKey::ansiA);
    EXPECT_TRUE(tap->isEnabled());
    // The posted key follows the one the tap held, and passes the tap too.
    EXPECT_EQ(desktop.fieldText(field), "ax");
    // The real A down, then the posted "x" down and up, then the real A up: all four passed the
    // tap.
    EXPECT_EQ(seen.lines(), (std::vector<std::string>{"down 0", "down 0", "up 0", "up 0"}));
    tap->invalidate();
    queue->stop();
}

// An event a stuck tap answers too late has gone on without it, but the system's notice that
// it disabled the tap still reaches the tap once its thread is free.
TEST(DesktopKeyboardConcurrencyTest, DisableNoticeReachesAStuckScheduledTapLate) {
    // Built straight from SimulatedDesktop, without the driver, so the test can set a 50 ms tap
    // timeout and move the clock itself.
    auto clock = std::make_shared<ManualClock>();
    auto desktop = SimulatedDesktop::make(clock);
    auto keyboard = desktop->component<SimulatedKeyboard>();
    keyboard->setTapTimeout(50ms);
    auto queue = std::make_shared<SerialQueue>("Norvel2.EventTap");
    TapLog seen;
    auto tap = keyboard->createSessionTap(keyMask, [&seen](EventType type, const KeyboardEvent& e) {
        seen.add(type, e);
        return TapVerdict::pass;
    });
    ASSERT_TRUE(tap);
    tap->schedule(queue);
    tap->setEnabled(true);
    std::promise<void> release;
    // The queue's thread is blocked in this task until release is set; the shared future is
    // captured by value, so the task does not depend on the promise's local scope.
    queue->async([released = release.get_future().share()] { released.wait(); });  // the tap thread is stuck

    // Gives up after 50 ms on the desktop's clock.
    ASSERT_TRUE(test::runWhileClockMoves(
        *clock, 10ms, [&] { keyboard->disableTaps(SimulatedKeyboard::TapDisableReason::userInput); }));
    EXPECT_FALSE(tap->isEnabled());
    // The tap is already disabled, but the stuck queue has not yet run its callback.
    EXPECT_TRUE(seen.lines().empty());
    release.set_value();
    // Waits for the queue to run what was pending, the late disable notice among it.
    queue->sync([] {});
    EXPECT_EQ(seen.lines(), std::vector<std::string>{"disabled-userInput"});
    tap->invalidate();
    queue->stop();
}

TEST(DesktopKeyboardConcurrencyTest, EventsFromSeveralThreadsPassOneAtATime) {
    DesktopDriver desktop = simulatedDesktopDriver();
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> calls{0};
    // fetch_add returns the count from before this call, so a nonzero value means another callback
    // was still inside.
    auto tap = desktop.keyboard->createSessionTap(keyMask, [&](EventType, const KeyboardEvent&) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++calls;
        inside.fetch_sub(1);
        return TapVerdict::pass;
    });
    ASSERT_TRUE(tap);
    tap->setEnabled(true);
    pid_t editor = desktop.launchApplication("Editor");
    desktop.addFocusedField(editor);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each postText sends a down and an up, so 4 threads times 50 posts give 400
            // callbacks.
            for (int i = 0; i < 50; ++i) postText(*desktop.keyboard, u"k");
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(calls.load(), 400);
}

}  // namespace
}  // namespace norvel2
