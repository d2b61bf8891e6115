/*
 * Exercises the simulated desktop's scripting hooks, which the shared contract suites cannot
 * demand of every implementation. Every component is fetched from one desktop, shares its state
 * and its manual clock, and writes lines to per-component logs that tests read with logOf. The
 * fixture builds the desktop with LatenciesPassAtOnce, so scripted latencies move the clock by
 * themselves, and then pastes, types, taps and scripts faults. The concurrency tests build their
 * own desktop, without that helper. They move the clock from the test thread while a call blocks
 * on another, to show that time is counted as the process's running time and that a large jump
 * counts as no more than one look.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "LatenciesPassAtOnce.h"
#include "MovingClock.h"
#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Dispatch/RunningTimeBound.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;

// The simulation's own scripting: what the contract suites cannot ask of every implementation.
class SimulatedDesktopTest : public ::testing::Test {
protected:
    // Members initialise in declaration order: the clock before the desktop, and the desktop
    // before latencies and the components that are looked up on it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SimulatedDesktop> desktop = SimulatedDesktop::make(clock);
    test::LatenciesPassAtOnce latencies{*desktop, clock};
    std::shared_ptr<SimulatedApplications> applications = desktop->component<SimulatedApplications>();
    std::shared_ptr<SimulatedAccessibility> accessibility = desktop->component<SimulatedAccessibility>();
    std::shared_ptr<SimulatedKeyboard> keyboard = desktop->component<SimulatedKeyboard>();
    std::shared_ptr<SimulatedPasteboard> pasteboard = desktop->component<SimulatedPasteboard>();
    std::shared_ptr<SimulatedPermissions> permissions = desktop->component<SimulatedPermissions>();

    // What launchEditor made: the application's pid, its window and the focused text field.
    struct Editor {
        pid_t pid;
        AXElement window;
        AXElement field;
    };
    // The bundle identifier is "com.example." followed by the name, and the field starts with
    // `text`; focusing it makes later typing and pastes land there.
    Editor launchEditor(const std::string& name = "Editor", const std::string& text = "") {
        pid_t pid = applications->launch(name, "com.example." + name);
        AXElement window = accessibility->addWindow(pid, name);
        AXElement field = accessibility->addTextField(window, text);
        accessibility->focus(field);
        return {pid, window, field};
    }

    // A paste as the keyboard sees it: V down, then V up, each carrying the command flag, both
    // from one HID-system event source.
    void commandV() {
        auto source = keyboard->createEventSource(EventSourceState::hidSystem);
        for (bool down : {true, false}) {
            auto event = keyboard->createKeyboardEvent(*source, VirtualKey::ansiV, down);
            event->flags = EventFlag::command;
            keyboard->post(*event);
        }
    }

    // The tap records every key down, key up and flags change as its key code in decimal, and
    // passes each one on. `seen` is captured by reference, so it must outlive the tap.
    std::shared_ptr<EventTap> passingTap(std::vector<std::string>& seen) {
        auto tap = keyboard->createSessionTap(
            eventMaskBit(EventType::keyDown) | eventMaskBit(EventType::keyUp) | eventMaskBit(EventType::flagsChanged),
            [&seen](EventType, const KeyboardEvent& e) {
                seen.push_back(std::to_string(e.keyCode));
                return TapVerdict::pass;
            });
        tap->setEnabled(true);
        return tap;
    }
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A second lookup returns the same keyboard. Once every other strong pointer is dropped, the kept
// keyboard alone holds the desktop alive, and releasing it lets the desktop go.
TEST_F(SimulatedDesktopTest, ComponentsAreMadeOnceAndKeepTheDesktopAlive) {
    EXPECT_EQ(desktop->component<SimulatedKeyboard>().get(), keyboard.get());
    std::weak_ptr<SimulatedDesktop> weak = desktop;
    auto kept = keyboard;
    desktop.reset();
    applications.reset();
    accessibility.reset();
    pasteboard.reset();
    permissions.reset();
    keyboard.reset();
    EXPECT_FALSE(weak.expired());
    kept.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(SimulatedDesktopTest, EventLogRecordsWhatHappenedInOrder) {
    Editor editor = launchEditor();
    pasteboard->copyTextAsApplication(editor.pid, "copied");
    auto tap = keyboard->createSessionTap(eventMaskBit(EventType::keyDown),
                                          [](EventType, const KeyboardEvent&) { return TapVerdict::swallow; });
    tap->setEnabled(true);
    keyboard->pressKey(VirtualKey::ansiA);
    keyboard->releaseKey(VirtualKey::ansiA);
    auto pid = std::to_string(editor.pid);
    // A launch logs the launch line and then a line making the new application frontmost.
    EXPECT_EQ(desktop->logOf("applications"),
              (std::vector<std::string>{"launch pid=" + pid + " name=Editor", "front pid=" + pid}));
    EXPECT_EQ(desktop->logOf("pasteboard"), (std::vector<std::string>{"write pid=" + pid + " changeCount=2"}));
    auto keys = desktop->logOf("keyboard");
    EXPECT_TRUE(contains(keys, "hardware type=10 code=0 flags=0x0"));
    // The tap's identifier is taken from the first keyboard log line, from just after its first
    // '='; the swallowed key down must be logged under that tap.
    EXPECT_TRUE(contains(keys, "swallowed tap=" + keys[0].substr(keys[0].find('=') + 1) + " type=10 code=0 flags=0x0"))
        << ::testing::PrintToString(keys);
    EXPECT_TRUE(contains(keys, "hardware type=11 code=0 flags=0x0"));
    // The tap swallowed the key down, so nothing was typed into the focused field.
    EXPECT_EQ(accessibility->text(editor.field), "");
    desktop->clearLog();
    EXPECT_TRUE(desktop->logOf().empty());
    // With a limit of two, only the newest two lines are kept: "one" is dropped when "three"
    // arrives.
    desktop->setLogLimit(2);
    for (auto text : {"one", "two", "three"}) desktop->log("test", text);
    EXPECT_EQ(desktop->logOf("test"), (std::vector<std::string>{"two", "three"}));
}

TEST_F(SimulatedDesktopTest, LaterActionsRunWhenTheManualClockPassesTheirTime) {
    std::vector<std::string> ran;
    desktop->after(10ms, [&] { ran.push_back("a"); });
    desktop->after(5ms, [&] { ran.push_back("b"); });
    desktop->after(10ms, [&] { ran.push_back("c"); });
    // A zero delay runs inside after() itself, before any clock movement, as the next check shows.
    desktop->after(0ms, [&] { ran.push_back("now"); });
    EXPECT_EQ(ran, std::vector<std::string>{"now"});
    clock->advance(5ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "b"}));
    // At 9 ms nothing further is due.
    clock->advance(4ms);
    EXPECT_EQ(ran.size(), 2u);
    clock->advance(1ms);
    // "a" and "c", both due at 10 ms, run in the order they were scheduled.
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "b", "a", "c"}));
}

TEST_F(SimulatedDesktopTest, ApplicationReadsThePasteboardAfterItsDelayOrNever) {
    Editor editor = launchEditor();
    int provided = 0;
    // A lazy provider: it counts each request and only then puts "dictated" on the item, so
    // `provided` shows when the application actually read the pasteboard.
    struct Provider final : PasteboardItemDataProvider {
        int& count;
        explicit Provider(int& count) : count(count) {}
        void provideData(Pasteboard&, PasteboardItem& item, const std::string& type) override {
            ++count;
            item.setString("dictated", type);
        }
    };
    auto item = pasteboard->makeItem();
    item->setDataProvider(std::make_shared<Provider>(provided), {PasteboardType::string});
    pasteboard->clearContents();
    ASSERT_TRUE(pasteboard->writeObjects({item}));

    // From now on the editor reads the pasteboard 80 ms after command-V. At 79 ms the provider has
    // not been asked, and at 80 ms it is asked once and the field gets the text.
    keyboard->setPasteReadDelay(editor.pid, 80ms);
    commandV();
    EXPECT_EQ(provided, 0);
    clock->advance(79ms);
    EXPECT_EQ(provided, 0);
    clock->advance(1ms);
    EXPECT_EQ(provided, 1);
    EXPECT_EQ(accessibility->text(editor.field), "dictated");

    // With no delay the application never reads: ten seconds later the count and the text are
    // unchanged.
    keyboard->setPasteReadDelay(editor.pid, std::nullopt);
    commandV();
    clock->advance(10s);
    EXPECT_EQ(provided, 1);
    EXPECT_EQ(accessibility->text(editor.field), "dictated");
}

TEST_F(SimulatedDesktopTest, SecureInputHidesKeysFromTapsAndNamesItsHolder) {
    Editor editor = launchEditor();
    std::vector<std::string> seen;
    auto tap = passingTap(seen);
    keyboard->setSecureInput(editor.pid);
    EXPECT_TRUE(keyboard->isSecureEventInputEnabled());
    keyboard->typeKey(VirtualKey::ansiA);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(accessibility->text(editor.field), "a");  // the password field still gets it
    auto session = keyboard->copyCurrentSessionDictionary();
    ASSERT_TRUE(session);
    // The session dictionary names the holder's pid under the secure-input key as an int64.
    EXPECT_EQ(std::get<int64_t>(session->at(sessionSecureInputPIDKey)), editor.pid);

    // Secure input without a holder leaves the key out of the session dictionary.
    keyboard->setSecureInputWithoutHolder();
    EXPECT_EQ(keyboard->copyCurrentSessionDictionary()->count(sessionSecureInputPIDKey), 0u);
    // An override replaces the derived dictionary outright, even with a string where a pid would
    // be. A nullopt override makes the copy return nothing, until useDerivedSessionDictionary goes
    // back to the derived one.
    keyboard->overrideSessionDictionary(SessionDictionary{{sessionSecureInputPIDKey, std::string("4711")}});
    EXPECT_EQ(std::get<std::string>(keyboard->copyCurrentSessionDictionary()->at(sessionSecureInputPIDKey)), "4711");
    keyboard->overrideSessionDictionary(std::nullopt);
    EXPECT_EQ(keyboard->copyCurrentSessionDictionary(), std::nullopt);
    keyboard->useDerivedSessionDictionary();
    keyboard->setSecureInput(std::nullopt);
    EXPECT_FALSE(keyboard->isSecureEventInputEnabled());
    keyboard->typeKey(VirtualKey::ansiB);
    // Only the B keystroke typed after secure input ended reached the tap, once on key down and
    // once on key up.
    EXPECT_EQ(seen, (std::vector<std::string>{"11", "11"}));
}

TEST_F(SimulatedDesktopTest, SymbolicHotkeysAreListedAsTheSystemKeepsThem) {
    auto hotkeys = keyboard->copySymbolicHotKeys();
    EXPECT_EQ(hotkeys.status, 0);
    ASSERT_TRUE(hotkeys.entries);
    ASSERT_FALSE(hotkeys.entries->empty());
    const auto& first = *hotkeys.entries->front();
    // The first listed hotkey is enabled and bound to space with the command modifier.
    EXPECT_EQ(std::get<bool>(first.at(symbolicHotKeyEnabledKey)), true);
    EXPECT_EQ(std::get<int64_t>(first.at(symbolicHotKeyCodeKey)), VirtualKey::space);
    EXPECT_EQ(std::get<int64_t>(first.at(symbolicHotKeyModifiersKey)), CarbonModifier::command);

    // A failing status with no list, then a list whose only entry is missing: both shapes the
    // caller must handle.
    keyboard->setSymbolicHotKeys({-1, std::nullopt});
    EXPECT_EQ(keyboard->copySymbolicHotKeys().status, -1);
    keyboard->setSymbolicHotKeys({0, std::vector<std::optional<SessionDictionary>>{std::nullopt}});
    EXPECT_EQ(keyboard->copySymbolicHotKeys().entries->front(), std::nullopt);
}

TEST_F(SimulatedDesktopTest, LayoutsTranslateAsTheirKeyboardsType) {
    struct Case {
        std::optional<std::string> current;
        uint16_t keyCode;
        KeyAction action;
        uint32_t modifiers;
        uint32_t options;
        std::u16string expected;
    };
    const std::string us = "com.apple.keylayout.US", de = "com.apple.keylayout.German",
                      ru = "com.apple.keylayout.Russian";
    // With this option a dead key yields its character at once instead of waiting for the next
    // key.
    const uint32_t noDead = keyTranslateNoDeadKeysMask;
    for (const Case& c : {
             // Under the German layout Z and Y trade places, so ansiZ displays "y" and ansiY
             // displays "z".
             Case{de, VirtualKey::ansiZ, KeyAction::display, 0, noDead, u"y"},
             Case{de, VirtualKey::ansiY, KeyAction::display, 0, noDead, u"z"},
             Case{de, VirtualKey::ansiSemicolon, KeyAction::down, 2, noDead, u"Ö"},
             Case{de, VirtualKey::isoSection, KeyAction::down, 0, noDead, u"^"},
             Case{de, VirtualKey::isoSection, KeyAction::down, 0, 0, u""},  // dead key waits
             Case{ru, VirtualKey::ansiV, KeyAction::down, 1, noDead, u"м"},
             Case{us, VirtualKey::ansiA, KeyAction::down, 16, noDead, u"\x01"},  // control
             Case{us, VirtualKey::ansiA, KeyAction::down, 4, noDead, u"A"},      // caps lock
             Case{us, VirtualKey::ansiA, KeyAction::up, 0, noDead, u""},
             Case{us, 127, KeyAction::display, 0, noDead, u""},
         }) {
        // The current keyboard and the current layout are both set to the case's layout, with US
        // as the ASCII-capable source.
        keyboard->setInputSources(c.current, c.current, us);
        auto layout = keyboard->layoutData(InputSource::currentKeyboard);
        ASSERT_TRUE(layout);
        // The dead-key state is in and out; it starts at zero in each case so nothing carries over
        // from the case before.
        uint32_t dead = 0;
        // The last argument is the room given for the output; the check below passes 0 and expects
        // a failure.
        auto result = keyboard->translateKey(*layout, c.keyCode, c.action, c.modifiers, keyboard->keyboardType(),
                                             c.options, dead, 4);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.text, c.expected) << *c.current << " " << c.keyCode;
    }
    // A dead key followed by a letter gives both.
    keyboard->setInputSources(de, de, us);
    auto german = *keyboard->layoutData(InputSource::currentKeyboard);
    uint32_t dead = 0;
    // Without the no-dead-keys option the section key only sets the dead state and yields no text.
    // The following A uses that state up, giving "^a" and resetting it to zero.
    keyboard->translateKey(german, VirtualKey::isoSection, KeyAction::down, 0, 0, 0, dead, 4);
    EXPECT_NE(dead, 0u);
    EXPECT_EQ(keyboard->translateKey(german, VirtualKey::ansiA, KeyAction::down, 0, 0, 0, dead, 4).text, u"^a");
    EXPECT_EQ(dead, 0u);
    // Too little room, and data that is no layout.
    EXPECT_NE(keyboard->translateKey(german, VirtualKey::ansiA, KeyAction::down, 0, 0, 0, dead, 0).status, 0);
    // A single byte is not a layout, so translation fails.
    EXPECT_NE(keyboard->translateKey(KeyLayoutData{{'x'}}, 0, KeyAction::down, 0, 0, 0, dead, 4).status, 0);
    // An input method has no layout data of its own; a missing source has none either.
    keyboard->setInputSources("", std::nullopt, us);
    EXPECT_EQ(keyboard->layoutData(InputSource::currentKeyboard), std::nullopt);
    EXPECT_EQ(keyboard->layoutData(InputSource::currentKeyboardLayout), std::nullopt);
    EXPECT_TRUE(keyboard->layoutData(InputSource::currentASCIICapable));
}

TEST_F(SimulatedDesktopTest, KeysTypeInTheCurrentLayoutTabMovesAndDeleteDeletes) {
    pid_t pid = applications->launch("Form", "com.example.form");
    AXElement window = accessibility->addWindow(pid, "Form");
    AXElement first = accessibility->addTextField(window);
    AXElement second = accessibility->addTextField(window);
    accessibility->focus(first);
    keyboard->setInputSources("com.apple.keylayout.German", "com.apple.keylayout.German", "com.apple.keylayout.US");
    // Under German: Z types "y", shift with Y types "Z", X types "x" and delete removes it, which
    // leaves "yZ". Tab then moves focus to the second field, where A types "a".
    keyboard->typeKey(VirtualKey::ansiZ);
    keyboard->pressKey(VirtualKey::shift);
    keyboard->typeKey(VirtualKey::ansiY);
    keyboard->releaseKey(VirtualKey::shift);
    keyboard->typeKey(VirtualKey::ansiX);
    keyboard->typeKey(VirtualKey::deleteKey);
    keyboard->typeKey(VirtualKey::tab);
    keyboard->typeKey(VirtualKey::ansiA);
    EXPECT_EQ(accessibility->text(first), "yZ");
    EXPECT_EQ(accessibility->text(second), "a");
    EXPECT_TRUE(accessibility->focusedElement(pid) == second);
    keyboard->typeKey(VirtualKey::tab);  // wraps round
    EXPECT_TRUE(accessibility->focusedElement(pid) == first);
}

// Both failures are scripted: a source that cannot be made comes back null, and an event that
// cannot be made comes back empty.
TEST_F(SimulatedDesktopTest, SyntheticEventsCanFailToBeMade) {
    keyboard->setEventSourceCreationFails(true);
    EXPECT_EQ(keyboard->createEventSource(EventSourceState::hidSystem), nullptr);
    keyboard->setEventSourceCreationFails(false);
    auto source = keyboard->createEventSource(EventSourceState::hidSystem);
    ASSERT_TRUE(source);
    keyboard->setEventCreationFails(true);
    EXPECT_EQ(keyboard->createKeyboardEvent(*source, 0, true), std::nullopt);
}

TEST_F(SimulatedDesktopTest, TapsThatCannotBeMadeOrReEnabled) {
    keyboard->setTapCreationRefused(true);
    // A refused tap comes back null, and no tap is counted for it.
    EXPECT_EQ(keyboard->createSessionTap(1, [](EventType, const KeyboardEvent&) { return TapVerdict::pass; }), nullptr);
    keyboard->setTapCreationRefused(false);
    std::vector<std::string> seen;
    auto tap = passingTap(seen);
    EXPECT_EQ(keyboard->tapCount(), 1u);
    EXPECT_EQ(keyboard->enabledTapCount(), 1u);
    // While enabling is refused, a tap disabled for a timeout stays disabled even when asked to
    // enable. Once the refusal is lifted, enabling works again.
    keyboard->setTapsRefuseEnable(true);
    keyboard->disableTaps(SimulatedKeyboard::TapDisableReason::timeout);
    tap->setEnabled(true);
    EXPECT_FALSE(tap->isEnabled());
    keyboard->setTapsRefuseEnable(false);
    tap->setEnabled(true);
    EXPECT_TRUE(tap->isEnabled());
    tap.reset();  // a dropped tap is gone from the stream
    EXPECT_EQ(keyboard->tapCount(), 0u);
}

TEST_F(SimulatedDesktopTest, BusyApplicationAndCountedFaults) {
    Editor editor = launchEditor("Editor", "hello");
    Accessibility& ax = *accessibility;
    // A busy application answers every call late; past the timeout, not at all.
    accessibility->setApplicationLatency(editor.pid, 30ms);
    uint64_t before = clock->uptimeNanoseconds();
    EXPECT_TRUE(ax.copyAttributeValue(editor.field, ax::value).ok());
    EXPECT_EQ(clock->uptimeNanoseconds() - before, 30'000'000u);
    AXElement application = ax.applicationElement(editor.pid);
    // A messaging timeout of 0.01 s on the application element cuts the call off after 10 ms with
    // cannotComplete, shorter than the 30 ms the application takes.
    ax.setMessagingTimeout(application, 0.01);
    before = clock->uptimeNanoseconds();
    EXPECT_EQ(ax.copyAttributeValue(application, ax::focusedUIElement).error, AXError::cannotComplete);
    EXPECT_EQ(clock->uptimeNanoseconds() - before, 10'000'000u);
    accessibility->setApplicationLatency(editor.pid, 0ms);

    // Busy twice, then answers.
    accessibility->injectFault(editor.field, ax::value, AXError::cannotComplete, 0ms,
                               SimulatedAccessibility::Operation::read, 2);
    EXPECT_EQ(ax.copyAttributeValue(editor.field, ax::value).error, AXError::cannotComplete);
    EXPECT_EQ(ax.copyAttributeValue(editor.field, ax::value).error, AXError::cannotComplete);
    EXPECT_EQ(*ax.copyAttributeValue(editor.field, ax::value).text(), "hello");

    // Write faults leave reads alone.
    accessibility->injectFault(editor.field, ax::selectedText, AXError::failure, 5ms,
                               SimulatedAccessibility::Operation::write);
    // The write fault fails the write and leaves the selected text empty, while reads of it still
    // succeed.
    EXPECT_EQ(ax.setAttributeValue(editor.field, ax::selectedText, std::string("x")), AXError::failure);
    EXPECT_EQ(*ax.copyAttributeValue(editor.field, ax::selectedText).text(), "");
    accessibility->clearFaults(editor.field, ax::selectedText);
    // After the faults are cleared, writing the selected text inserts "!" after "hello".
    EXPECT_EQ(ax.setAttributeValue(editor.field, ax::selectedText, std::string("!")), AXError::success);
    EXPECT_EQ(accessibility->text(editor.field), "hello!");
}

TEST_F(SimulatedDesktopTest, FieldThatIgnoresWritesStillTakesTyping) {
    Editor editor = launchEditor("Editor", "before");
    // Attribute writes now answer cannotComplete and change nothing, but simulated typing still
    // goes into the field.
    accessibility->setIgnoresWrites(editor.field, true, AXError::cannotComplete);
    EXPECT_EQ(accessibility->setAttributeValue(editor.field, ax::selectedText, std::string("x")),
              AXError::cannotComplete);
    EXPECT_EQ(accessibility->text(editor.field), "before");
    keyboard->userTypes(" typed");
    EXPECT_EQ(accessibility->text(editor.field), "before typed");
}

TEST_F(SimulatedDesktopTest, ScriptedAttributesOverrideAndRemove) {
    Editor editor = launchEditor("Editor", "text");
    Accessibility& ax = *accessibility;
    // The attribute states in turn: absent is attributeUnsupported, monostate is noValue, and a
    // removed attribute is unsupported again until set anew.
    EXPECT_EQ(ax.copyAttributeValue(editor.field, ax::subrole).error, AXError::attributeUnsupported);
    accessibility->setAttribute(editor.field, ax::subrole, std::string(ax::secureTextField));
    EXPECT_EQ(*ax.copyAttributeValue(editor.field, ax::subrole).text(), ax::secureTextField);
    accessibility->setAttribute(editor.field, ax::subrole, std::monostate{});
    EXPECT_EQ(ax.copyAttributeValue(editor.field, ax::subrole).error, AXError::noValue);
    accessibility->setAttribute(editor.field, ax::value, int64_t{7});  // a value that is not a text
    EXPECT_EQ(std::get<int64_t>(ax.copyAttributeValue(editor.field, ax::value).value), 7);
    accessibility->removeAttribute(editor.field, ax::value);
    EXPECT_EQ(ax.copyAttributeValue(editor.field, ax::value).error, AXError::attributeUnsupported);
    accessibility->setAttribute(editor.field, ax::value, std::string("again"));
    EXPECT_EQ(*ax.copyAttributeValue(editor.field, ax::value).text(), "again");
    // When the attribute is marked not settable, isAttributeSettable reports false and a write
    // answers attributeUnsupported.
    accessibility->setSettable(editor.field, ax::selectedText, false);
    bool settable = true;
    EXPECT_EQ(ax.isAttributeSettable(editor.field, ax::selectedText, settable), AXError::success);
    EXPECT_FALSE(settable);
    EXPECT_EQ(ax.setAttributeValue(editor.field, ax::selectedText, std::string("x")), AXError::attributeUnsupported);
    // The window and the application answer their own attributes.
    auto window = ax.copyAttributeValue(ax.applicationElement(editor.pid), ax::focusedWindow);
    ASSERT_TRUE(window.element());
    EXPECT_TRUE(*window.element() == editor.window);
    EXPECT_EQ(*ax.copyAttributeValue(editor.window, ax::title).text(), "Editor");
    EXPECT_EQ(*ax.copyAttributeValue(ax.applicationElement(editor.pid), ax::title).text(), "Editor");
    auto children = ax.copyAttributeValue(editor.window, ax::children);
    ASSERT_TRUE(children.ok());
    // The window's only child is the text field that launchEditor added.
    EXPECT_EQ(std::get<std::vector<AXElement>>(children.value).size(), 1u);
    EXPECT_EQ(ax.setAttributeValue(ax.applicationElement(editor.pid), ax::manualAccessibility, true), AXError::success);
}

TEST_F(SimulatedDesktopTest, ProcessTableScripting) {
    // A chosen number, but never this process's own (a fresh container can hand out any pid).
    pid_t daemon = applications->addProcess(getpid() == 4711 ? 4712 : 4711);
    // An added process is not a running application, but it has a process record.
    EXPECT_EQ(applications->runningApplication(daemon), std::nullopt);
    EXPECT_TRUE(applications->processRecord(daemon));
    applications->setProbeNotPermitted(daemon, true);
    EXPECT_EQ(applications->probeProcess(daemon), ProcessProbe::notPermitted);
    applications->setProcessState(daemon, true, false);
    EXPECT_TRUE(applications->processRecord(daemon)->zombie);
    Editor editor = launchEditor();
    // Quitting this way leaves a zombie: probing still finds the process, its record shows it as a
    // zombie, and no application is frontmost.
    applications->quit(editor.pid, true);
    EXPECT_EQ(applications->probeProcess(editor.pid), ProcessProbe::exists);
    EXPECT_TRUE(applications->processRecord(editor.pid)->zombie);
    EXPECT_EQ(applications->frontmostApplication(), std::nullopt);
    // Launching under a pid that is already taken throws invalid_argument.
    EXPECT_THROW(applications->launch({.name = "Clash",
                                       .bundleIdentifier = std::nullopt,
                                       .pid = daemon,
                                       .startedAtMicroseconds = std::nullopt,
                                       .front = true}),
                 std::invalid_argument);
    // Installing maps a bundle identifier to a path, and an unknown identifier maps to nothing.
    applications->install("com.example.browser", "/Applications/Browser.app");
    EXPECT_EQ(applications->urlForApplication("com.example.browser"), "/Applications/Browser.app");
    EXPECT_EQ(applications->urlForApplication("com.example.none"), std::nullopt);
    Editor refusing = launchEditor("Refusing");
    Editor other = launchEditor("Other");
    applications->setRefusesActivation(refusing.pid, true);
    // Activating the refusing application reports success, yet a second later the front is still
    // Other, the application launched last.
    EXPECT_TRUE(applications->activate(refusing.pid));
    clock->advance(1s);
    EXPECT_EQ(applications->frontmostApplication()->processIdentifier, other.pid);
}

// A simulated call waits as every wait does, counting the time the process runs on the
// desktop's clock: a stop while a slow application answers (the clock far ahead once the
// process is continued) counts as one look, and the answer comes once the process has run for
// the rest of the latency.
TEST(SimulatedDesktopWaitTest, AStopIsNotCountedAgainstALatency) {
    // No LatenciesPassAtOnce here, so the 1 s latency really waits for this manual clock to move.
    auto clock = std::make_shared<ManualClock>();
    auto desktop = SimulatedDesktop::make(clock);
    auto applications = desktop->component<SimulatedApplications>();
    auto accessibility = desktop->component<SimulatedAccessibility>();
    const pid_t pid = applications->launch("Editor");
    const AXElement field = accessibility->addTextField(accessibility->addWindow(pid), "hello");
    accessibility->setApplicationLatency(pid, 1s);
    // The waiting call's looks at the clock, so the clock moves only while the call waits.
    std::mutex mutex;
    std::condition_variable looked;
    int looks = 0;
    // Each call to this observer is one look by the waiting call at the clock, and waitForLook
    // blocks on that count.
    auto token = desktop->observeElapse([&](std::chrono::nanoseconds) {
        std::lock_guard<std::mutex> guard(mutex);
        ++looks;
        looked.notify_all();
    });
    auto waitForLook = [&](int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return looked.wait_for(lock, 10s, [&] { return looks >= count; });
    };

    // The read runs on another thread because it blocks until the clock moves.
    auto reading = std::async(std::launch::async, [&] { return accessibility->copyAttributeValue(field, ax::value); });
    ASSERT_TRUE(waitForLook(1));
    clock->advance(std::chrono::hours(1));  // stopped and continued
    ASSERT_TRUE(waitForLook(2)) << "the call still waits after the stop";
    // The rest, 1 s less the one look the stop counted as, in steps of 100 ms of running time.
    const auto step = 100ms;
    // A ceiling division of the remaining running time by the step. Subtracting 1 ns keeps an
    // exact multiple from adding a step: a slice of 100 ms, for example, gives (900 ms + 100 ms -
    // 1 ns) / 100 ms = 9 steps.
    const int steps = static_cast<int>((1s - RunningTimeBound::slice + step - 1ns) / step);
    // After each of the first steps - 1 advances the call must still be waiting, seen as one more
    // look; the final advance below completes it.
    for (int done = 1; done < steps; ++done) {
        clock->advance(step);
        ASSERT_TRUE(waitForLook(2 + done)) << "still waiting after " << done << " steps";
    }
    clock->advance(step);
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(*reading.get().text(), "hello");
}

// An editor launched on `desktop` with its text field focused.
AXElement focusedEditorField(SimulatedDesktop& desktop) {
    auto accessibility = desktop.component<SimulatedAccessibility>();
    const pid_t pid = desktop.component<SimulatedApplications>()->launch("Editor");
    AXElement field = accessibility->addTextField(accessibility->addWindow(pid));
    accessibility->focus(field);
    return field;
}

// A desktop on a manual clock with such a field and the keyboard's tap timeout: what the tap
// timeout's stories type into.
struct KeyboardIntoAField {
    // The constructor body runs after the member initialisers, so the keyboard already exists when
    // its tap timeout is set.
    explicit KeyboardIntoAField(std::chrono::nanoseconds tapTimeout) { keyboard->setTapTimeout(tapTimeout); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SimulatedDesktop> desktop = SimulatedDesktop::make(clock);
    std::shared_ptr<SimulatedKeyboard> keyboard = desktop->component<SimulatedKeyboard>();
    std::shared_ptr<SimulatedAccessibility> accessibility = desktop->component<SimulatedAccessibility>();
    // Declared last, so it is made after the desktop it is launched on.
    AXElement field = focusedEditorField(*desktop);
};

TEST(SimulatedKeyboardConcurrencyTest, BlockedTapIsDisabledByTimeoutAndTheEventPasses) {
    KeyboardIntoAField typing(50ms);
    auto& clock = typing.clock;
    auto& keyboard = typing.keyboard;
    auto& accessibility = typing.accessibility;
    const AXElement field = typing.field;

    // The tap delivers on its own serial queue. The task queued next blocks that queue until
    // `release` is set, so the tap's callback cannot run.
    auto queue = std::make_shared<SerialQueue>("Norvel2.EventTap");
    std::mutex mutex;
    std::vector<std::string> seen;
    auto tap = keyboard->createSessionTap(eventMaskBit(EventType::keyDown), [&](EventType type, const KeyboardEvent&) {
        std::lock_guard<std::mutex> guard(mutex);
        seen.push_back(type == EventType::tapDisabledByTimeout ? "disabled" : "key");
        return TapVerdict::swallow;
    });
    tap->schedule(queue);
    tap->setEnabled(true);
    std::promise<void> release;
    auto released = release.get_future().share();
    queue->async([released] { released.wait(); });  // the tap thread is stuck

    bool passed = false;
    // The press waits on the stuck tap while the helper moves the clock in 10 ms steps, until the
    // 50 ms timeout passes and the wait is given up.
    ASSERT_TRUE(test::runWhileClockMoves(*clock, 10ms, [&] { passed = keyboard->pressKey(VirtualKey::ansiA); }));
    EXPECT_TRUE(passed);  // passes once the wait is given up
    EXPECT_FALSE(tap->isEnabled());
    // Given up on, the tap is disabled and the key reaches the field.
    EXPECT_EQ(accessibility->text(field), "a");
    release.set_value();
    // An empty sync task after the release drains the queue, so every callback has finished before
    // `seen` is read.
    queue->sync([] {});
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(seen, std::vector<std::string>{"disabled"});  // the abandoned event never reaches it
    }
    // Invalidated and the queue stopped before the locals go: the callback holds `mutex` and
    // `seen` by reference.
    tap->invalidate();
    queue->stop();
}

// The tap timeout counts the time the process runs on the desktop's clock: neither real time
// nor a stop (the clock far ahead once the process is continued) gives up on a tap that holds
// an event; time the process runs afterwards does.
TEST(SimulatedKeyboardConcurrencyTest, AStopIsNotCountedAgainstTheTapTimeout) {
    KeyboardIntoAField typing(100ms);
    auto& clock = typing.clock;
    auto& keyboard = typing.keyboard;
    auto& accessibility = typing.accessibility;
    const AXElement field = typing.field;

    auto queue = std::make_shared<SerialQueue>("Norvel2.EventTap");
    std::promise<void> holding;
    std::promise<void> release;
    auto tap =
        keyboard->createSessionTap(eventMaskBit(EventType::keyDown),
                                   [&, released = release.get_future().share()](EventType type, const KeyboardEvent&) {
                                       // Anything but a key down, such as the timeout notice,
                                       // passes at once; only the key down blocks on `released`.
                                       if (type != EventType::keyDown) return TapVerdict::pass;
                                       holding.set_value();
                                       released.wait();  // holds the event
                                       return TapVerdict::swallow;
                                   });
    tap->schedule(queue);
    tap->setEnabled(true);

    // The press runs on another thread because it blocks while the tap holds the event.
    auto pressing = std::async(std::launch::async, [&] { return keyboard->pressKey(VirtualKey::ansiA); });
    ASSERT_EQ(holding.get_future().wait_for(10s), std::future_status::ready);
    // 300 ms of real time pass while the clock stands still, and the tap is not given up on.
    EXPECT_NE(pressing.wait_for(300ms), std::future_status::ready) << "the clock has not moved";
    clock->advance(std::chrono::hours(1));  // stopped and continued
    EXPECT_NE(pressing.wait_for(50ms), std::future_status::ready) << "a stop counts one look at most";
    // The clock reading after the stop, from which the running time up to the timeout is measured.
    const uint64_t continued = clock->uptimeNanoseconds();
    ASSERT_TRUE(
        test::moveClockUntil(*clock, 10ms, [&] { return pressing.wait_for(1ms) == std::future_status::ready; }));
    // At least the timeout less one slice must elapse after the continue, so the stop counted as
    // one slice at most.
    EXPECT_GE(clock->uptimeNanoseconds() - continued, static_cast<uint64_t>((100ms - RunningTimeBound::slice).count()));
    EXPECT_TRUE(pressing.get());  // given up on: the event passes
    EXPECT_FALSE(tap->isEnabled());
    EXPECT_EQ(accessibility->text(field), "a");
    release.set_value();
    queue->sync([] {});
    tap->invalidate();
    queue->stop();
}

// A busy field answers every read "cannot complete" at once, for a while on the desktop's clock
// or until undone; writes still reach it.
TEST_F(SimulatedDesktopTest, BusyFieldAnswersReadsCannotCompleteForAWhileOrUntilUndone) {
    Editor editor = launchEditor("Editor", "Hallo");
    // Busy for 200 ms of the desktop's clock: reads of any attribute fail at once, while writes
    // succeed and change the text.
    accessibility->setBusy(editor.field, {.duration = 200ms});
    EXPECT_EQ(accessibility->copyAttributeValue(editor.field, ax::value).error, AXError::cannotComplete);
    EXPECT_EQ(accessibility->copyAttributeValue(editor.field, ax::subrole).error, AXError::cannotComplete);
    EXPECT_EQ(accessibility->setAttributeValue(editor.field, ax::value, std::string("Welt")), AXError::success);
    clock->advance(199ms);
    EXPECT_EQ(accessibility->copyAttributeValue(editor.field, ax::value).error, AXError::cannotComplete);
    clock->advance(1ms);
    auto read = accessibility->copyAttributeValue(editor.field, ax::value);
    EXPECT_EQ(read.error, AXError::success);
    EXPECT_EQ(std::get<std::string>(read.value), "Welt");

    // With no duration the field stays busy until clearBusy, even an hour later.
    accessibility->setBusy(editor.field, {});
    clock->advance(std::chrono::hours(1));
    EXPECT_EQ(accessibility->copyAttributeValue(editor.field, ax::value).error, AXError::cannotComplete);
    accessibility->clearBusy(editor.field);
    EXPECT_EQ(accessibility->copyAttributeValue(editor.field, ax::value).error, AXError::success);
    const auto log = desktop->logOf("accessibility");
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(), [](const std::string& line) { return line.rfind("busy pid=", 0) == 0; }),
        4);
}

// Staged to begin with the next text change, the field can be found and pasted into first.
TEST_F(SimulatedDesktopTest, FieldTurnsBusyOrSecureWhenItsTextNextChanges) {
    Editor busy = launchEditor("Busy");
    // Reads succeed until the text next changes. The write that changes it lands, and from then on
    // reads answer cannotComplete.
    accessibility->setBusy(busy.field, {.duration = std::nullopt, .fromTextChange = true});
    EXPECT_EQ(accessibility->copyAttributeValue(busy.field, ax::value).error, AXError::success);
    EXPECT_EQ(accessibility->setAttributeValue(busy.field, ax::selectedText, std::string("Hallo")), AXError::success);
    EXPECT_EQ(accessibility->copyAttributeValue(busy.field, ax::value).error, AXError::cannotComplete);
    EXPECT_EQ(accessibility->text(busy.field), "Hallo");

    Editor secure = launchEditor("Secure");
    // The subrole only turns secure once the text changes; until then the field has none.
    accessibility->setAttributeWhenTextChanges(secure.field, ax::subrole, std::string(ax::secureTextField));
    EXPECT_EQ(accessibility->copyAttributeValue(secure.field, ax::subrole).error, AXError::attributeUnsupported);
    ASSERT_TRUE(pasteboard->setString("Welt", PasteboardType::string));
    // The paste goes into the secure field, which launchEditor focused last, and changing its text
    // sets the staged subrole.
    commandV();
    EXPECT_EQ(accessibility->text(secure.field), "Welt");
    auto subrole = accessibility->copyAttributeValue(secure.field, ax::subrole);
    ASSERT_EQ(subrole.error, AXError::success);
    EXPECT_EQ(std::get<std::string>(subrole.value), ax::secureTextField);
}

// Counts the requests it answers.
class CountingProvider final : public PasteboardItemDataProvider {
public:
    explicit CountingProvider(std::string text) : text_(std::move(text)) {}
    void provideData(Pasteboard&, PasteboardItem& item, const std::string& type) override {
        ++asked;
        item.setString(text_, type);
    }
    std::atomic<int> asked{0};

private:
    std::string text_;
};

// A clipboard manager reads what others write as they write it: the next item only, or every
// one; never its own.
TEST_F(SimulatedDesktopTest, ClipboardManagerReadsNewItemsBeforeTheWriteReturns) {
    const pid_t manager = applications->launch("Manager", "com.example.manager", false);
    const pid_t notes = applications->launch("Notes", "com.example.notes", false);
    // Each call writes a fresh lazy item with a new provider and returns that provider, so `asked`
    // shows whether anyone read the item during the write.
    auto writeLazy = [&] {
        auto provider = std::make_shared<CountingProvider>("dictated");
        auto item = pasteboard->makeItem();
        EXPECT_TRUE(item->setDataProvider(provider, {PasteboardType::string}));
        pasteboard->clearContents();
        EXPECT_TRUE(pasteboard->writeObjects({item}));
        return provider;
    };
    auto readsBy = [&](pid_t pid) {
        const auto log = desktop->logOf("pasteboard");
        return std::count(log.begin(), log.end(),
                          "read pid=" + std::to_string(pid) + " type=" + PasteboardType::string);
    };

    // Reading only the next change: the first write is read, and the second is not.
    pasteboard->readChanges(manager, true);
    EXPECT_EQ(writeLazy()->asked, 1) << "read as it was written";
    EXPECT_EQ(writeLazy()->asked, 0) << "only the next one";

    pasteboard->readChanges(manager);
    EXPECT_EQ(writeLazy()->asked, 1);
    pasteboard->copyTextAsApplication(notes, "copied");
    EXPECT_TRUE(pasteboard->setString("ours", PasteboardType::string));
    pasteboard->copyTextAsApplication(manager, "its own");
    // The manager's four reads are the first lazy write, the lazy write after
    // readChanges(manager), the Notes copy and our setString. The one-shot second write was not
    // read, and the manager's own copy is not counted.
    EXPECT_EQ(readsBy(manager), 4);

    // nullopt stops the reading: the new item is not asked for, and the count stays at four.
    pasteboard->readChanges(std::nullopt);
    EXPECT_EQ(writeLazy()->asked, 0);
    EXPECT_EQ(readsBy(manager), 4);
}

// Keeping provided data, a lazy item reaches its provider once; a fresh item asks again.
TEST_F(SimulatedDesktopTest, KeptProvidedDataAnswersLaterReadsWithoutTheProvider) {
    const pid_t notes = applications->launch("Notes", "com.example.notes", false);
    // With provided data kept, the first read asks the provider, and every later read of the same
    // item is answered from what it gave. A new item in the next round asks its own provider once
    // again.
    pasteboard->setKeepsProvidedData(true);
    for (int round = 0; round < 2; ++round) {
        auto provider = std::make_shared<CountingProvider>("dictated");
        auto item = pasteboard->makeItem();
        ASSERT_TRUE(item->setDataProvider(provider, {PasteboardType::string}));
        pasteboard->clearContents();
        ASSERT_TRUE(pasteboard->writeObjects({item}));
        EXPECT_EQ(pasteboard->readStringAsApplication(notes), "dictated");
        EXPECT_EQ(pasteboard->readStringAsApplication(notes), "dictated");
        EXPECT_EQ(pasteboard->string(PasteboardType::string), "dictated");
        EXPECT_EQ(provider->asked, 1) << "round " << round;
    }
}

}  // namespace
}  // namespace norvel2
