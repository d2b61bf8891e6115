#include "ForwardingSystemSink.h"
#include "HotkeyShortcuts.h"
#include "MovingClock.h"
#include "Norvel2Contract/FrameEncoding.h"
#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Dispatch/RunLoop.h"
#include "Norvel2Platform/Dispatch/RunningTimeBound.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"
#include "Norvel2System/Keys/HotkeyTap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace norvel2;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kSpaceKey = VirtualKey::space;
constexpr uint16_t kControl = VirtualKey::control;
constexpr uint16_t kOption = VirtualKey::option;
constexpr uint16_t kShift = VirtualKey::shift;
constexpr uint16_t kFn = VirtualKey::function;
constexpr uint64_t kMainBase = 50'000'000'000;

// Everything the tap reports, with waits that have deadlines.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<MessageType, nlohmann::json>> messages;
    std::vector<std::string> lines;
    std::vector<std::pair<uint64_t, uint64_t>> releases;
    std::vector<std::string> failures;
    std::vector<std::string> invalid;  // payloads the contract refuses
    // While closed, emit waits (the key writer stands still and the ring fills up).
    bool gateOpen = true;
    int emitsWaiting = 0;

    void emit(MessageType type, nlohmann::json payload) {
        try {
            makeFrame("test-instance", rawValue(type), payload, std::nullopt);
        } catch (const std::exception& error) {
            std::lock_guard<std::mutex> guard(mutex);
            invalid.push_back(std::string(rawValue(type)) + ": " + error.what());
        }
        std::unique_lock<std::mutex> lock(mutex);
        ++emitsWaiting;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return gateOpen; });
        --emitsWaiting;
        messages.emplace_back(type, std::move(payload));
        changed.notify_all();
    }
    template <class T>
    void add(std::vector<T>& list, T value) {
        std::lock_guard<std::mutex> guard(mutex);
        list.push_back(std::move(value));
        changed.notify_all();
    }
    template <class Predicate>
    bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return predicate(); });
    }
    void setGate(bool open) {
        std::lock_guard<std::mutex> guard(mutex);
        gateOpen = open;
        changed.notify_all();
    }
    std::vector<nlohmann::json> of(MessageType type) {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<nlohmann::json> result;
        for (const auto& [t, payload] : messages) {
            if (t == type) result.push_back(payload);
        }
        return result;
    }
    size_t countOf(MessageType type) { return of(type).size(); }
};

// Waits until `loop` (the tap thread's) has run everything due on `clock` by now: posted work
// and timers. Posted work runs in order; then timed work with the deadline "now" runs after
// everything due earlier; then whatever those timers posted. The loop may be between timers
// when this is called, so the timed step is queued only once the posted work before it has
// run. False when that took longer than `timeout`.
bool ranDueWork(const std::shared_ptr<RunLoop>& loop, const Clock& clock,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    const uint64_t now = clock.uptimeNanoseconds();
    std::weak_ptr<RunLoop> weakLoop = loop;
    loop->async([weakLoop, now, done] {
        auto loop = weakLoop.lock();
        if (!loop) return;
        loop->asyncAfter(now, [weakLoop, done] {
            if (auto loop = weakLoop.lock()) loop->async([done] { done->set_value(); });
        });
    });
    return ran.wait_for(timeout) == std::future_status::ready;
}

// The tap's sink: every report goes to the recorder as the JSON the frame writer sends.
std::shared_ptr<SystemMessageSink> recorderSink(std::shared_ptr<Recorder> recorder) {
    return std::make_shared<test::ForwardingSystemSink>(
        [recorder](MessageType type, Schema payload, const std::optional<std::string>&) {
            recorder->emit(type, payload.toJSON());
        },
        [](SystemErrorKind, const std::optional<std::string>&) { ADD_FAILURE() << "the tap fails no request"; });
}

class KeysHotkeyTapTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> manualClock = std::make_shared<ManualClock>();
    std::shared_ptr<SimulatedDesktop> desktop = SimulatedDesktop::make(manualClock);
    ManualClock& clock = *manualClock;
    std::shared_ptr<RunLoop> tapLoop = std::make_shared<RunLoop>(manualClock);
    std::shared_ptr<SimulatedKeyboard> keyboard = desktop->component<SimulatedKeyboard>();
    std::shared_ptr<SimulatedApplications> applications = desktop->component<SimulatedApplications>();
    std::shared_ptr<SimulatedPermissions> permissions = desktop->component<SimulatedPermissions>();
    std::shared_ptr<SimulatedAccessibility> accessibility = desktop->component<SimulatedAccessibility>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<SystemMessageSink> sink = recorderSink(recorder);
    std::atomic<int> createAttempts{0};
    std::shared_ptr<HotkeyTap> tap;

    HotkeyTap::Dependencies dependencies() {
        HotkeyTap::Dependencies deps;
        deps.keyboard = keyboard;
        deps.applications = applications;
        deps.permissions = permissions;
        deps.clock = desktop->clock();
        deps.tapLoop = tapLoop;
        deps.permission = [permissions = permissions] { return permissions->accessibilityTrusted(); };
        deps.createTap = [this, factory = HotkeyTap::sessionTap(keyboard)](uint64_t mask, EventTapCallback callback) {
            ++createAttempts;
            return factory(mask, std::move(callback));
        };
        auto recorder = this->recorder;
        deps.sink = sink;
        deps.failure = [recorder](const std::string& reason) { recorder->add(recorder->failures, reason); };
        deps.diagnosticLine = [recorder](std::string_view line) { recorder->add(recorder->lines, std::string(line)); };
        return deps;
    }

    void startTap(HotkeyTap::Dependencies deps) {
        tap = HotkeyTap::make(std::move(deps));
        tap->setRecordReleased([recorder = recorder](uint64_t pressedAt, uint64_t at) {
            recorder->add(recorder->releases, std::make_pair(pressedAt, at));
        });
        tap->start();
    }
    void startTap() { startTap(dependencies()); }

    // Starts the tap and has its next tick hang in the permission test, until the promise that
    // comes back is set; none when the tick did not hang within the deadline.
    std::shared_ptr<std::promise<void>> startTapThatHangs() {
        auto gate = std::make_shared<std::promise<void>>();
        auto hanging = std::make_shared<std::atomic<bool>>(false);
        auto hang = std::make_shared<std::atomic<bool>>(false);
        auto deps = dependencies();
        deps.permission = [hang, hanging, released = gate->get_future().share()] {
            if (hang->load()) {
                *hanging = true;
                released.wait();
            }
            return true;
        };
        startTap(std::move(deps));
        *hang = true;
        clock.advance(1s);  // the tick now hangs in the permission test
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!hanging->load()) {
            if (std::chrono::steady_clock::now() > deadline) return nullptr;
            std::this_thread::yield();
        }
        return gate;
    }

    // Main-clock time of a local uptime under the anchor applyAnchor() sets.
    uint64_t peer = 0;
    void applyAnchor() {
        peer = clock.uptimeNanoseconds();
        tap->applyClock(kMainBase, peer);
    }
    uint64_t mainNow() const { return kMainBase + (clock.uptimeNanoseconds() - peer); }

    // The tap thread has run everything due by now.
    bool ranTapThread() { return ranDueWork(tapLoop, clock); }
    // Advances the manual clock and lets the tap thread run what came due.
    void advance(std::chrono::nanoseconds by) {
        clock.advance(by);
        ASSERT_TRUE(ranTapThread());
    }
    // Advances in one-second steps so every tick runs at its own time.
    void advanceInTicks(std::chrono::nanoseconds total) {
        for (auto done = 0ns; done < total; done += 1s) advance(std::min<std::chrono::nanoseconds>(1s, total - done));
    }

    pid_t launchWithField(std::optional<AXElement>* field = nullptr) {
        const pid_t pid = applications->launch("TextEdit");
        auto window = accessibility->addWindow(pid, "Untitled");
        auto textField = accessibility->addTextField(window);
        accessibility->focus(textField);
        if (field) *field = textField;
        return pid;
    }

    bool waitForKeyEvents(size_t count) {
        return recorder->waitFor([&] {
            size_t n = 0;
            for (const auto& m : recorder->messages) n += m.first == MessageType::keyEvent;
            return n >= count;
        });
    }

    void TearDown() override {
        if (tap) {
            EXPECT_TRUE(tap->close());
        }
        EXPECT_TRUE(recorder->invalid.empty()) << recorder->invalid.front();
    }
};

nlohmann::json keyEvent(uint64_t seq, uint64_t timestamp, const char* kind, int keyCode, int modifiers, bool repeat,
                        bool swallowed) {
    return {{"seq", seq},
            {"timestamp", std::to_string(timestamp)},
            {"kind", kind},
            {"keyCode", keyCode},
            {"modifiers", modifiers},
            {"isRepeat", repeat},
            {"swallowed", swallowed}};
}

TEST_F(KeysHotkeyTapTest, NothingIsSeenBeforeTheClockAnchorAndNegativeTimesAreNotReported) {
    startTap();
    tap->update({keyShortcut(ShortcutAction::record, kSpaceKey, 6)}, contract::Mode::toggle);
    EXPECT_TRUE(tap->enabled());

    // Without an anchor even the shortcut passes and nothing enters the ring.
    keyboard->pressKey(kControl);
    keyboard->pressKey(kOption);
    EXPECT_TRUE(keyboard->pressKey(kSpaceKey));
    EXPECT_TRUE(keyboard->releaseKey(kSpaceKey));

    // An anchor whose peer lies ahead: an event earlier than peer by more than main is refused.
    tap->applyClock(100, clock.uptimeNanoseconds() + 1000);
    EXPECT_TRUE(keyboard->pressKey(kSpaceKey));
    keyboard->releaseKey(kSpaceKey);
    // Earlier than peer by less than main: main minus the difference.
    tap->applyClock(5000, clock.uptimeNanoseconds() + 1000);
    EXPECT_FALSE(keyboard->pressKey(kSpaceKey));
    ASSERT_TRUE(waitForKeyEvents(1));
    EXPECT_EQ(recorder->of(MessageType::keyEvent).front(), keyEvent(1, 4000, "down", kSpaceKey, 6, false, true));
}

TEST_F(KeysHotkeyTapTest, NonKeyEventsAndLargeKeyCodesPassWithoutASequenceNumber) {
    startTap();
    applyAnchor();
    KeyboardEvent mouse;
    mouse.type = EventType::leftMouseDown;
    mouse.timestamp = clock.uptimeNanoseconds();
    keyboard->injectEvent(mouse);
    KeyboardEvent large;
    large.type = EventType::keyDown;
    large.keyCode = 300;
    large.timestamp = clock.uptimeNanoseconds();
    EXPECT_TRUE(keyboard->injectEvent(large));
    keyboard->typeKey(VirtualKey::ansiA);
    ASSERT_TRUE(waitForKeyEvents(2));
    const auto events = recorder->of(MessageType::keyEvent);
    EXPECT_EQ(events[0]["seq"], 1);
    EXPECT_EQ(events[0]["keyCode"], VirtualKey::ansiA);
    EXPECT_EQ(events[1]["seq"], 2);
    EXPECT_EQ(events[1]["kind"], "up");
}

TEST_F(KeysHotkeyTapTest, ShortcutsAreSwallowedAndReportedOtherKeysReachTheField) {
    std::optional<AXElement> field;
    launchWithField(&field);
    startTap();
    applyAnchor();
    tap->update({keyShortcut(ShortcutAction::record, kSpaceKey, 6)}, contract::Mode::toggle);

    keyboard->typeKey(VirtualKey::ansiH);
    keyboard->typeKey(VirtualKey::ansiI);
    keyboard->pressKey(kControl);
    keyboard->pressKey(kOption);
    const uint64_t at = mainNow();
    EXPECT_FALSE(keyboard->pressKey(kSpaceKey));
    EXPECT_FALSE(keyboard->repeatKey(kSpaceKey));
    EXPECT_FALSE(keyboard->releaseKey(kSpaceKey));
    keyboard->releaseKey(kOption);
    keyboard->releaseKey(kControl);
    keyboard->typeKey(kSpaceKey);  // without the modifiers: an ordinary space

    EXPECT_EQ(accessibility->text(*field), "hi ");
    ASSERT_TRUE(waitForKeyEvents(13));
    const auto events = recorder->of(MessageType::keyEvent);
    ASSERT_EQ(events.size(), 13u);
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["seq"], i + 1);
    EXPECT_EQ(events[4], keyEvent(5, at, "flags", kControl, 2, false, false));
    EXPECT_EQ(events[5], keyEvent(6, at, "flags", kOption, 6, false, false));
    EXPECT_EQ(events[6], keyEvent(7, at, "down", kSpaceKey, 6, false, true));
    EXPECT_EQ(events[7], keyEvent(8, at, "down", kSpaceKey, 6, true, true));
    EXPECT_EQ(events[8], keyEvent(9, at, "up", kSpaceKey, 6, false, true));
    EXPECT_EQ(events[11]["swallowed"], false);
    EXPECT_TRUE(recorder->releases.empty()) << "toggle mode holds nothing";
}

TEST_F(KeysHotkeyTapTest, PushToTalkReleaseIsToldWithBothTimes) {
    startTap();
    applyAnchor();
    tap->update({keyShortcut(ShortcutAction::record, kSpaceKey, 6)}, contract::Mode::pushToTalk);
    keyboard->pressKey(kControl);
    keyboard->pressKey(kOption);
    const uint64_t pressedAt = mainNow();
    keyboard->pressKey(kSpaceKey);
    clock.advance(700ms);
    keyboard->releaseKey(kSpaceKey);
    ASSERT_TRUE(recorder->waitFor([&] { return !recorder->releases.empty(); }));
    EXPECT_EQ(recorder->releases.front(), std::make_pair(pressedAt, mainNow()));

    // A shortcut update during a hold leaves the hold alone.
    keyboard->pressKey(kSpaceKey);
    tap->update({}, contract::Mode::toggle);
    keyboard->releaseKey(kSpaceKey);
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->releases.size() == 2; }));
}

TEST_F(KeysHotkeyTapTest, OneModifierChangeThatEndsOneHoldAndStartsAnotherReportsTheRelease) {
    startTap();
    applyAnchor();
    tap->update({modifierShortcut(ShortcutAction::record, 17), modifierShortcut(ShortcutAction::record, 16)},
                contract::Mode::pushToTalk);
    keyboard->pressKey(kShift);
    const uint64_t first = mainNow();
    keyboard->pressKey(kFn);  // shift+fn: the first hold
    clock.advance(300ms);
    const uint64_t second = mainNow();
    keyboard->releaseKey(kShift);  // fn alone: the first hold ends, the second begins
    clock.advance(300ms);
    keyboard->releaseKey(kFn);
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->releases.size() == 2; }));
    EXPECT_EQ(recorder->releases[0], std::make_pair(first, second));
    EXPECT_EQ(recorder->releases[1], std::make_pair(second, mainNow()));
}

TEST_F(KeysHotkeyTapTest, StormAtTheTwentiethDisableWithinFiveSeconds) {
    startTap();
    for (int i = 0; i < 19; ++i) {
        keyboard->disableTaps(SimulatedKeyboard::TapDisableReason::timeout);
        advance(200ms);
        EXPECT_TRUE(tap->enabled()) << "re-enabled after disable " << i + 1;
    }
    keyboard->disableTaps(SimulatedKeyboard::TapDisableReason::userInput);
    ASSERT_TRUE(ranTapThread());
    EXPECT_FALSE(tap->enabled()) << "the storm leaves the tap disabled";
    EXPECT_TRUE(recorder->failures.empty());
    advanceInTicks(1s);
    ASSERT_TRUE(recorder->waitFor([&] { return !recorder->failures.empty(); }));
    EXPECT_EQ(recorder->failures.front(), "tap_storm");
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->lines.size() == 20; }));
    EXPECT_EQ(recorder->lines.front(), "HOTKEY_TAP_DISABLED:timeout");
    EXPECT_EQ(recorder->lines.back(), "HOTKEY_TAP_DISABLED:userInput");
}

TEST_F(KeysHotkeyTapTest, DisablesMoreThanFiveSecondsAfterTheFirstStartAFreshWindow) {
    startTap();
    for (int i = 0; i < 19; ++i) {
        keyboard->disableTaps(SimulatedKeyboard::TapDisableReason::timeout);
        advance(100ms);
    }
    advance(5100ms - 1900ms);  // 5.1 s after the first disable
    for (int i = 0; i < 19; ++i) {
        keyboard->disableTaps(SimulatedKeyboard::TapDisableReason::timeout);
        ASSERT_TRUE(ranTapThread());
        EXPECT_TRUE(tap->enabled());
    }
    advanceInTicks(2s);
    EXPECT_TRUE(recorder->failures.empty());
}

TEST_F(KeysHotkeyTapTest, FailedReenableIsReportedAndTheTapMadeAgainOnTheNextAllowedTick) {
    startTap();
    keyboard->setTapsRefuseEnable(true);
    keyboard->disableTaps(SimulatedKeyboard::TapDisableReason::timeout);
    ASSERT_TRUE(ranTapThread());
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->lines.size() == 2; }));
    EXPECT_EQ(recorder->lines[1], "HOTKEY_TAP_REENABLE_FAILED");
    keyboard->setTapsRefuseEnable(false);
    EXPECT_EQ(createAttempts, 1);
    advanceInTicks(5s);  // the first tick more than 5 s after the first attempt
    EXPECT_EQ(createAttempts, 2);
    EXPECT_TRUE(tap->enabled());
    EXPECT_EQ(keyboard->tapCount(), 1u);
}

TEST_F(KeysHotkeyTapTest, CreationIsRetriedAfterFiveSeconds) {
    keyboard->setTapCreationRefused(true);
    startTap();
    EXPECT_EQ(createAttempts, 1) << "the first tick tries at once";
    advanceInTicks(3s);
    EXPECT_EQ(createAttempts, 1) << "a tick 3 s after the attempt does nothing";
    keyboard->setTapCreationRefused(false);
    advanceInTicks(1s);
    EXPECT_EQ(createAttempts, 1);
    advanceInTicks(1s);
    EXPECT_EQ(createAttempts, 2) << "the first tick more than 4,999,999,999 ns after it";
    EXPECT_TRUE(tap->enabled());
}

TEST_F(KeysHotkeyTapTest, NoTapWithoutPermissionAndARevokedPermissionRemovesIt) {
    permissions->setAccessibilityTrusted(false);
    startTap();
    EXPECT_EQ(createAttempts, 0);
    EXPECT_FALSE(tap->enabled());
    permissions->setAccessibilityTrusted(true);
    advanceInTicks(1s);
    EXPECT_EQ(createAttempts, 1) << "the first attempt needs no waiting";
    EXPECT_TRUE(tap->enabled());
    permissions->setAccessibilityTrusted(false);
    advanceInTicks(1s);
    EXPECT_FALSE(tap->enabled());
    EXPECT_EQ(keyboard->tapCount(), 0u);
    EXPECT_EQ(tap->helperState().toJSON()["permissions"]["accessibility"], "denied");
}

TEST_F(KeysHotkeyTapTest, TapIsMadeAgainOneAndAHalfSecondsAfterWake) {
    startTap();
    EXPECT_EQ(createAttempts, 1);
    advanceInTicks(10s);
    applications->wake();
    ASSERT_TRUE(ranTapThread());
    EXPECT_EQ(keyboard->tapCount(), 0u) << "removed at once";
    advance(1s);  // a tick between: it must not make the tap yet
    EXPECT_EQ(createAttempts, 1);
    advance(400ms);
    EXPECT_EQ(createAttempts, 1);
    advance(100ms);
    EXPECT_EQ(createAttempts, 2);
    EXPECT_TRUE(tap->enabled());
}

TEST_F(KeysHotkeyTapTest, SecureInputEndsAKeyHoldAndTheRealKeyUpPassesLater) {
    const pid_t passwords = applications->launch("Passwords", std::nullopt, false);
    startTap();
    applyAnchor();
    tap->update({keyShortcut(ShortcutAction::record, kSpaceKey, 6)}, contract::Mode::pushToTalk);
    keyboard->pressKey(kControl);
    keyboard->pressKey(kOption);
    const uint64_t pressedAt = mainNow();
    EXPECT_FALSE(keyboard->pressKey(kSpaceKey));
    ASSERT_TRUE(waitForKeyEvents(3));

    advance(100ms);  // the hold watch finds nothing to do
    EXPECT_TRUE(recorder->releases.empty());
    keyboard->setSecureInput(passwords);
    advance(100ms);
    const uint64_t releasedAt = mainNow();
    ASSERT_TRUE(recorder->waitFor([&] { return !recorder->releases.empty() && !recorder->lines.empty(); }));
    EXPECT_EQ(recorder->releases.front(), std::make_pair(pressedAt, releasedAt));
    EXPECT_EQ(recorder->lines, std::vector<std::string>{"HOTKEY_RELEASED_BY_SECURE_INPUT"});
    ASSERT_TRUE(waitForKeyEvents(4));
    EXPECT_EQ(recorder->of(MessageType::keyEvent)[3], keyEvent(4, releasedAt, "up", kSpaceKey, 0, false, false));

    advance(300ms);  // the watch has stopped: nothing more
    keyboard->setSecureInput(std::nullopt);
    EXPECT_TRUE(keyboard->releaseKey(kSpaceKey)) << "the real key-up is not swallowed";
    ASSERT_TRUE(waitForKeyEvents(5));
    EXPECT_EQ(recorder->of(MessageType::keyEvent)[4]["swallowed"], false);
    EXPECT_EQ(recorder->releases.size(), 1u);
}

TEST_F(KeysHotkeyTapTest, GapGivesOneHelperStateThenOnlyNewerEvents) {
    const pid_t passwords = applications->launch("Passwords", std::nullopt, false);
    startTap();
    applyAnchor();
    tap->update({modifierShortcut(ShortcutAction::record, 16)}, contract::Mode::pushToTalk);
    permissions->setMicrophoneAuthorization(MicrophoneAuthorization::restricted);

    recorder->setGate(false);
    keyboard->pressKey(VirtualKey::ansiA);  // read by the writer, which then waits in emit
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->emitsWaiting == 1; }));
    keyboard->pressKey(kFn);  // the hold starts
    uint64_t sequenced = 2;
    for (int i = 0; i < 600; ++i) {
        keyboard->typeKey(VirtualKey::ansiS);
        sequenced += 2;
    }
    // Secure input ends the fn hold with a synthetic flags release on key code 0, while key 0
    // (A) is still held: the key state must keep it held.
    keyboard->setSecureInput(passwords);
    advance(100ms);
    sequenced += 1;
    keyboard->setSecureInput(std::nullopt);
    recorder->setGate(true);
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->messages.size() >= 2; }));

    keyboard->typeKey(VirtualKey::ansiD);
    ASSERT_TRUE(waitForKeyEvents(3));
    const auto& messages = recorder->messages;
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].first, MessageType::keyEvent);
    EXPECT_EQ(messages[0].second["seq"], 1);
    ASSERT_EQ(messages[1].first, MessageType::helperState);
    const nlohmann::json& state = messages[1].second;
    // The first event was read; 1024 more fit in the ring; the rest was dropped.
    EXPECT_EQ(state["gap"], sequenced - 1 - N2_QUEUE_CAPACITY);
    EXPECT_EQ(state["secureInput"], false);
    EXPECT_EQ(state["tapEnabled"], true);
    EXPECT_EQ(state["permissions"],
              nlohmann::json({{"accessibility", "granted"}, {"microphone", "denied"}, {"screenCapture", "granted"}}));
    EXPECT_EQ(state["keyState"]["pressedKeys"], nlohmann::json::array({VirtualKey::ansiA, kFn}));
    EXPECT_EQ(state["keyState"]["hotkeyDown"], false);
    EXPECT_EQ(state["keyState"]["cancelCount"], 0);
    EXPECT_EQ(messages[2].second["seq"], sequenced + 1);
    EXPECT_EQ(messages[3].second["seq"], sequenced + 2);
}

TEST_F(KeysHotkeyTapTest, CloseReturnsInBoundedTimeWhenTheTapThreadHangs) {
    const auto gate = startTapThatHangs();
    ASSERT_TRUE(gate);

    auto closed = std::async(std::launch::async, [tap = tap] { return tap->close(); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (closed.wait_for(10ms) != std::future_status::ready) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        clock.advance(500ms);  // the waits of close() follow the tap's clock
    }
    EXPECT_FALSE(closed.get());
    gate->set_value();
}

// The waits of close() count the time this process runs on the tap's clock: neither real time
// nor a stop (the clock far ahead once the process is continued) gives up on a hung tap thread;
// time the process runs afterwards does.
TEST_F(KeysHotkeyTapTest, AStopIsNotCountedAgainstTheWaitsOfClose) {
    const auto gate = startTapThatHangs();
    ASSERT_TRUE(gate);

    auto closed = std::async(std::launch::async, [tap = tap] { return tap->close(); });
    EXPECT_NE(closed.wait_for(300ms), std::future_status::ready) << "the clock has not moved";
    clock.advance(std::chrono::hours(1));  // stopped and continued
    EXPECT_NE(closed.wait_for(50ms), std::future_status::ready) << "a stop counts one look at most";
    const uint64_t continued = clock.uptimeNanoseconds();
    ASSERT_TRUE(test::moveClockUntil(clock, 100ms, [&] { return closed.wait_for(1ms) == std::future_status::ready; }));
    EXPECT_GE(clock.uptimeNanoseconds() - continued, static_cast<uint64_t>((2s - RunningTimeBound::slice).count()));
    EXPECT_FALSE(closed.get());
    gate->set_value();
}

TEST(KeysHotkeyTapPayloadTest, PayloadsAndConstruction) {
    N2KeyEvent event{12, 345, 0, N2_KIND_FLAGS_CHANGED, 63, false, true};
    EXPECT_EQ(HotkeyTap::keyEventPayload(event).toJSON(), keyEvent(12, 345, "flags", 0, 63, false, true));
    event.kind = N2_KIND_KEY_UP;
    EXPECT_EQ(HotkeyTap::keyEventPayload(event).toJSON()["kind"], "up");

    N2KeySnapshot snapshot{};
    EXPECT_EQ(encodeJSON(HotkeyTap::keyStatePayload(snapshot)),
              nlohmann::json({{"pressedKeys", nlohmann::json::array()},
                              {"hotkeyDown", false},
                              {"hotkeyTimestamp", "0"},
                              {"cancelCount", 0},
                              {"cancelTimestamp", "0"}}));
    snapshot.pressed[0] = 1;
    snapshot.pressed[3] = uint64_t{1} << 63;
    snapshot.hotkey_down = true;
    snapshot.hotkey_timestamp = 18'446'744'073'709'551'615ULL;
    snapshot.cancel_count = 3;
    snapshot.cancel_timestamp = 77;
    const auto payload = encodeJSON(HotkeyTap::keyStatePayload(snapshot));
    EXPECT_EQ(payload["pressedKeys"], nlohmann::json::array({0, 255}));
    EXPECT_EQ(payload["hotkeyTimestamp"], "18446744073709551615");
    EXPECT_EQ(payload["cancelTimestamp"], "77");

    EXPECT_EQ(HotkeyTap::modifierBits(EventFlag::shift | EventFlag::control | EventFlag::alternate |
                                      EventFlag::command | EventFlag::secondaryFn | EventFlag::alphaShift |
                                      EventFlag::numericPad | EventFlag::nonCoalesced),
              63);
    EXPECT_EQ(HotkeyTap::modifierBits(EventFlag::alternate | EventFlag::help), 4);
    EXPECT_EQ(HotkeyTap::disabledDiagnostic(EventType::keyDown), std::nullopt);

    auto desktop = SimulatedDesktop::make();
    HotkeyTap::Dependencies deps;
    deps.keyboard = desktop->component<SimulatedKeyboard>();
    deps.applications = desktop->component<SimulatedApplications>();
    deps.permissions = desktop->component<SimulatedPermissions>();
    deps.permission = [] { return true; };
    deps.createTap = HotkeyTap::sessionTap(deps.keyboard);
    auto sink = recorderSink(std::make_shared<Recorder>());
    deps.sink = sink;
    deps.failure = [](const std::string&) {};
    deps.makeQueue = [] { return static_cast<n2_queue*>(nullptr); };
    try {
        HotkeyTap::make(deps);
        FAIL() << "no ring, no tap";
    } catch (const HotkeyTapError& error) {
        EXPECT_STREQ(error.domain(), "Norvel2");
        EXPECT_EQ(error.code(), 70);
    }
    deps.makeQueue = nullptr;
    deps.sink.reset();
    EXPECT_THROW(HotkeyTap::make(deps), std::invalid_argument);
}

TEST_F(KeysHotkeyTapTest, HelperStateWithSecureInputAndUndeterminedMicrophone) {
    startTap();
    permissions->setMicrophoneAuthorization(MicrophoneAuthorization::notDetermined);
    permissions->setScreenCaptureAllowed(false);
    keyboard->setSecureInputWithoutHolder();
    EXPECT_EQ(tap->helperState().toJSON(),
              nlohmann::json(
                  {{"secureInput", true},
                   {"tapEnabled", true},
                   {"permissions",
                    {{"accessibility", "granted"}, {"microphone", "notDetermined"}, {"screenCapture", "denied"}}}}));
}

}  // namespace

namespace {

// Run by the ThreadSanitizer build: typing on one thread, the host's calls on another, the tap
// thread, the key writer and the diagnostics queue all at once.
class KeysHotkeyTapConcurrencyTest : public KeysHotkeyTapTest {};

TEST_F(KeysHotkeyTapConcurrencyTest, TypingWhileTheHostUpdatesTheTap) {
    startTap();
    applyAnchor();
    tap->update({keyShortcut(ShortcutAction::record, kSpaceKey, 0)}, contract::Mode::pushToTalk);
    constexpr int kPresses = 400;
    std::atomic<bool> typing{true};
    std::thread user([&] {
        for (int i = 0; i < kPresses; ++i) keyboard->typeKey(i % 3 == 0 ? kSpaceKey : VirtualKey::ansiS);
        typing = false;
    });
    int round = 0;
    while (typing.load()) {
        ++round;
        tap->update(round % 2 == 0, false, round % 5 == 0);
        tap->update({keyShortcut(ShortcutAction::record, kSpaceKey, 0)},
                    round % 3 == 0 ? contract::Mode::toggle : contract::Mode::pushToTalk);
        tap->applyClock(kMainBase, peer);
        tap->enabled();
        tap->helperState();
        // A few disables, well below the storm limit.
        if (round % 50 == 0 && round <= 500) keyboard->disableTaps(SimulatedKeyboard::TapDisableReason::timeout);
        std::this_thread::yield();
    }
    user.join();
    ASSERT_TRUE(waitForKeyEvents(2 * kPresses));
    const auto events = recorder->of(MessageType::keyEvent);
    for (size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i]["seq"], i + 1);
}

}  // namespace
