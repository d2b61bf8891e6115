/*
 * Tests TargetRegistry, which records the front application as a session-scoped target and reports
 * why a stored target may no longer be used. Each test builds a TargetTestDesktop of simulated
 * components and a registry from its platform, the main process's pid and, in test mode, the one
 * pid it may target. capture returns a handle, the CapturedTarget with its permission flags, and a
 * context status. resolve and release work per session. blocked ranks its reasons and writes
 * TARGET_BLOCKED lines to the desktop's diagnostics. readCorrectionField reports a field's text
 * and the keyboard idle time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Norvel2System/Targets/TargetRegistry.h"
#include "TargetTestDesktop.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using contract::FieldStatus;
using contract::Reason;

// A run of one letter gives an exact length for testing the 8192-character limit.
std::string letters(std::size_t count) { return std::string(count, 'x'); }

// The pid stays empty unless given, as for the process launched late under a chosen pid.
SimulatedApplications::ApplicationSpec named(const std::string& name, std::optional<pid_t> pid = std::nullopt) {
    SimulatedApplications::ApplicationSpec spec;
    spec.name = name;
    spec.pid = pid;
    return spec;
}

class TargetRegistryTest : public ::testing::Test {
protected:
    TargetTestDesktop desk;
    // Declared after desk because its initialiser uses desk's applications. The added process is
    // what makeRegistry passes as the main process.
    pid_t owner = desk.applications->addProcess();

    // A permitted pid puts the registry in test mode, where only that process may be captured or
    // used.
    std::unique_ptr<TargetRegistry> makeRegistry(std::optional<pid_t> permitted = std::nullopt) {
        return std::make_unique<TargetRegistry>(desk.platform(), owner, permitted);
    }

    static TargetCaptureOptions everything() {
        // Positional initialisation: each value lands in a TargetCaptureOptions field by that
        // field's order, so reordering those fields changes which option is the one left false.
        return {true, true, true, true, true, true, true, false, true, true, true};
    }

    // blocked appends its TARGET_BLOCKED lines here; tests compare the whole list or its last
    // line.
    std::vector<std::string>& lines() { return *desk.diagnostics; }
};

TEST_F(TargetRegistryTest, CaptureRegistersTheFrontApplicationWithItsPermissions) {
    auto app = desk.launch("Notizen", "Hallo Welt");
    auto registry = makeRegistry();
    // Screen text is asked for neither directly nor as a fallback, so screenOCRAllowed stays false
    // while the other permissions follow their options.
    TargetCaptureOptions options;
    options.captureInputField = true;
    options.captureBrowserURL = true;
    options.captureScreenshot = true;
    options.observeCorrections = true;
    auto capture = registry->capture("s1", options);

    ASSERT_TRUE(capture.handle.has_value());
    ASSERT_TRUE(capture.target.has_value());
    EXPECT_EQ(encodeJSON(capture.context), (json{{"status", "available"}, {"inputFieldText", "Hallo Welt"}}));
    const CapturedTarget& target = *capture.target;
    EXPECT_EQ(target.sessionID, "s1");
    EXPECT_EQ(target.app.processIdentifier, app.pid);
    EXPECT_EQ(target.app.localizedName, "Notizen");
    EXPECT_EQ(target.identity, TargetIdentity::running(*desk.applications, app.pid));
    ASSERT_TRUE(target.element.has_value());
    EXPECT_EQ(*target.element, app.field);
    EXPECT_TRUE(target.browserContentAllowed);
    EXPECT_TRUE(target.browserURLAllowed);
    EXPECT_TRUE(target.screenScreenshotAllowed);
    EXPECT_FALSE(target.screenOCRAllowed);
    EXPECT_TRUE(target.correctionObservationAllowed);

    // The handle resolves in the session that captured it, to a target with the same identity that
    // blocked finds still usable.
    auto resolved = registry->resolve(*capture.handle, "s1");
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->identity, target.identity);
    EXPECT_EQ(registry->blocked(*resolved), std::nullopt);
}

// arrange may replace the main pid, which one case uses to put a process named Norvel in front as
// the main one.
struct RefusalCase {
    const char* name;
    // Sets up the desktop; may name the main process and focus one of its windows.
    std::function<void(TargetTestDesktop&, pid_t& owner, bool& ownWindowFocused)> arrange;
};

TEST_F(TargetRegistryTest, CaptureRefusals) {
    const std::vector<RefusalCase> cases = {
        {"own window focused", [](auto&, pid_t&, bool& ownWindow) { ownWindow = true; }},
        {"no front application", [](TargetTestDesktop& d, pid_t&, bool&) { d.applications->clearFront(); }},
        {"main process in front",
         [](TargetTestDesktop& d, pid_t& owner, bool&) { owner = d.applications->launch(named("Norvel")); }},
        {"helper in front",
         [](TargetTestDesktop& d, pid_t&, bool&) {
             // Helfer is launched in front and then made the simulation's current process.
             d.applications->setCurrentProcessIdentifier(d.applications->launch(named("Helfer")));
         }},
        {"front process exiting",
         [](TargetTestDesktop& d, pid_t&, bool&) {
             d.applications->setProcessState(d.applications->frontmostApplication()->processIdentifier, false, true);
         }},
        {"front process is not the test target",
         [](TargetTestDesktop& d, pid_t&, bool&) { d.applications->bringToFront(d.launch("Andere").pid); }},
    };
    // Each case gets a fresh desktop. Its first launch is the test target, to which only the last
    // case restricts the registry.
    for (const auto& c : cases) {
        TargetTestDesktop d;
        const pid_t testTarget = d.launch().pid;
        pid_t ownerPID = d.applications->addProcess();
        bool ownWindow = false;
        c.arrange(d, ownerPID, ownWindow);
        // Only this case runs in test mode: the registry may take only testTarget, while Andere is
        // in front.
        const bool testMode = std::string(c.name) == "front process is not the test target";
        TargetRegistry registry(d.platform(), ownerPID, testMode ? std::optional<pid_t>(testTarget) : std::nullopt);
        // The own-window flag is set before capture, which alone refuses the first case.
        registry.setOwnWindowFocused(ownWindow);
        auto capture = registry.capture("s1", everything());
        EXPECT_FALSE(capture.handle.has_value()) << c.name;
        EXPECT_FALSE(capture.target.has_value()) << c.name;
        // Every refusal looks the same from outside: no handle, no target, an empty context and
        // nothing stored.
        EXPECT_EQ(encodeJSON(capture.context), (json{{"status", "empty"}})) << c.name;
        EXPECT_EQ(registry.targetCount(), 0u) << c.name;
    }
}

TEST_F(TargetRegistryTest, CaptureWithoutReadableFieldStillRegisters) {
    auto app = desk.launch("Notizen", "Hallo");
    auto registry = makeRegistry();

    // Each step captures again in session s1 with one obstacle and then undoes it, so the four
    // captures differ only in that obstacle.
    desk.permissions->setAccessibilityTrusted(false);
    auto denied = registry->capture("s1", everything());
    EXPECT_EQ(encodeJSON(denied.context), (json{{"status", "denied"}}));
    ASSERT_TRUE(denied.handle.has_value());
    EXPECT_FALSE(denied.target->element.has_value());
    EXPECT_EQ(registry->blocked(*denied.target), Reason::permissionDenied);
    desk.permissions->setAccessibilityTrusted(true);

    desk.accessibility->clearFocus(app.pid);
    auto unavailable = registry->capture("s1", everything());
    EXPECT_EQ(encodeJSON(unavailable.context), (json{{"status", "unavailable"}}));
    ASSERT_TRUE(unavailable.handle.has_value());
    EXPECT_FALSE(unavailable.target->element.has_value());
    desk.accessibility->focus(app.field);

    // Secure keyboard entry for the app gives protected but keeps the element, unlike the denied
    // and unavailable captures.
    desk.keyboard->setSecureInput(app.pid);
    auto secureInput = registry->capture("s1", everything());
    EXPECT_EQ(encodeJSON(secureInput.context), (json{{"status", "protected"}}));
    ASSERT_TRUE(secureInput.target->element.has_value());
    desk.keyboard->setSecureInput(std::nullopt);

    auto password = desk.accessibility->addTextField(app.window, "geheim", std::string(ax::secureTextField));
    desk.accessibility->focus(password);
    auto secureField = registry->capture("s1", everything());
    EXPECT_EQ(encodeJSON(secureField.context), (json{{"status", "protected"}}));
    ASSERT_TRUE(secureField.target->element.has_value());
    EXPECT_EQ(*secureField.target->element, password);
    EXPECT_EQ(registry->blocked(*secureField.target), Reason::secureInput);
    // Captures in one session accumulate: all four stay registered, including those without a
    // readable field.
    EXPECT_EQ(registry->targetCount(), 4u);
}

TEST_F(TargetRegistryTest, ScreenTextThroughTheFallbackOnlyWithoutCursorContext) {
    struct Case {
        const char* name;
        bool screenOCR, ocrFallback, cursorPosition;
        bool fieldHasCursor;
        bool expected;
    };
    // Screen text is allowed when asked for directly. Through the fallback it is allowed only if
    // the cursor option is set and the cursor cannot be read; a readable cursor makes the fallback
    // unnecessary.
    const std::vector<Case> cases = {
        {"asked directly", true, false, false, true, true},
        {"fallback, cursor read", false, true, true, true, false},
        {"fallback, cursor unreadable", false, true, true, false, true},
        {"fallback without cursor option", false, true, false, false, false},
        {"nothing asked", false, false, true, false, false},
    };
    for (const auto& c : cases) {
        // Each case launches a new app into the same desktop, and the new registry captures that
        // app in front.
        auto app = desk.launch("Notizen", "Hallo");
        // Removing the selected text range is what makes the cursor unreadable.
        if (!c.fieldHasCursor) desk.accessibility->removeAttribute(app.field, ax::selectedTextRange);
        auto registry = makeRegistry();
        TargetCaptureOptions options;
        options.captureScreenOCR = c.screenOCR;
        options.captureOCRFallback = c.ocrFallback;
        options.captureCursorPosition = c.cursorPosition;
        auto capture = registry->capture("s1", options);
        ASSERT_TRUE(capture.target.has_value()) << c.name;
        EXPECT_EQ(capture.target->screenOCRAllowed, c.expected) << c.name;
    }
}

TEST_F(TargetRegistryTest, ResolveOnlyForTheOwnSessionAndReleaseForgetsTheSession) {
    desk.launch();
    auto registry = makeRegistry();
    // Empty options still register a target; only the handle and the session matter here.
    auto first = registry->capture("s1", {});
    auto second = registry->capture("s1", {});
    auto other = registry->capture("s2", {});
    ASSERT_TRUE(first.handle && second.handle && other.handle);
    EXPECT_NE(*first.handle, *second.handle);
    EXPECT_FALSE(registry->resolve(*first.handle, "s2").has_value());
    EXPECT_FALSE(registry->resolve("no-such-handle", "s1").has_value());

    // Release drops every target of the session and leaves the other session's targets.
    registry->release("s1");
    EXPECT_FALSE(registry->resolve(*first.handle, "s1").has_value());
    EXPECT_FALSE(registry->resolve(*second.handle, "s1").has_value());
    EXPECT_TRUE(registry->resolve(*other.handle, "s2").has_value());
    EXPECT_EQ(registry->targetCount(), 1u);
}

TEST_F(TargetRegistryTest, ExitedAndReplacedTargets) {
    auto app = desk.launch();
    auto registry = makeRegistry();
    auto capture = registry->capture("s1", {});
    ASSERT_TRUE(capture.target.has_value());

    // relaunch keeps the pid but starts a new process, so the identity differs while the pid is
    // still alive.
    desk.applications->relaunch(app.pid);
    EXPECT_EQ(registry->blocked(*capture.target), Reason::targetReplaced);
    EXPECT_EQ(lines(), (std::vector<std::string>{"TARGET_BLOCKED:targetReplaced:alive=true"}));

    // After quitting, the reason becomes targetExited, and the line records that the pid is no
    // longer alive.
    desk.applications->quit(app.pid);
    EXPECT_EQ(registry->blocked(*capture.target), Reason::targetExited);
    EXPECT_EQ(lines().back(), "TARGET_BLOCKED:targetExited:alive=false");

    // A zombie has no identity any more but still answers signal 0.
    auto zombie = desk.launch("Zombie");
    auto zombieCapture = registry->capture("s1", {});
    desk.applications->quit(zombie.pid, true);
    EXPECT_EQ(registry->blocked(*zombieCapture.target), Reason::targetExited);
    EXPECT_EQ(lines().back(), "TARGET_BLOCKED:targetExited:alive=true");
    // One line is written for each blocked call that found a replaced or exited process, three in
    // all.
    EXPECT_EQ(lines().size(), 3u);
}

// Each row adds one more condition that an earlier check outranks; the first reason wins.
TEST_F(TargetRegistryTest, BlockReasonsInTheirOrder) {
    struct Case {
        const char* name;
        std::function<void(TargetTestDesktop&, TargetRegistry&, const TargetTestDesktop::App&)> arrange;
        std::optional<Reason> expected;
        bool diagnosticLine;
    };
    // The ranking these cases establish, highest first, is own window, exited, no trust, secure
    // input (from the keyboard or a password field), then a missing focus. Another application in
    // front is no reason by itself.
    const std::vector<Case> cases = {
        {"usable", [](auto&, auto&, auto&) {}, std::nullopt, false},
        {"another application in front", [](TargetTestDesktop& d, auto&, auto&) { d.launch("Andere"); }, std::nullopt,
         false},
        {"focused element missing in the front target",
         [](TargetTestDesktop& d, auto&, const auto& a) { d.accessibility->clearFocus(a.pid); },
         Reason::targetUnreachable, false},
        {"front target focuses a password field",
         [](TargetTestDesktop& d, auto&, const auto& a) {
             d.accessibility->focus(d.accessibility->addTextField(a.window, "", std::string(ax::secureTextField)));
         },
         Reason::secureInput, false},
        {"captured field became a password field (outranks a missing focus)",
         [](TargetTestDesktop& d, auto&, const auto& a) {
             d.accessibility->setAttribute(a.field, ax::subrole, std::string(ax::secureTextField));
             d.accessibility->clearFocus(a.pid);
         },
         Reason::secureInput, false},
        {"secure keyboard entry",
         [](TargetTestDesktop& d, auto&, const auto& a) {
             d.keyboard->setSecureInput(a.pid);
             d.accessibility->clearFocus(a.pid);
         },
         Reason::secureInput, false},
        {"no trust (outranks secure input)",
         [](TargetTestDesktop& d, auto&, const auto& a) {
             d.keyboard->setSecureInput(a.pid);
             d.permissions->setAccessibilityTrusted(false);
         },
         Reason::permissionDenied, false},
        {"exited (outranks no trust)",
         [](TargetTestDesktop& d, auto&, const auto& a) {
             d.permissions->setAccessibilityTrusted(false);
             d.applications->quit(a.pid);
         },
         Reason::targetExited, true},
        {"own window (outranks exited, no line)",
         [](TargetTestDesktop& d, TargetRegistry& r, const auto& a) {
             d.applications->quit(a.pid);
             r.setOwnWindowFocused(true);
         },
         Reason::ownWindow, false},
    };
    for (const auto& c : cases) {
        TargetTestDesktop d;
        auto app = d.launch();
        TargetRegistry registry(d.platform(), d.applications->addProcess());
        // Capture happens before arrange, so each change hits a target already stored.
        auto capture = registry.capture("s1", {});
        ASSERT_TRUE(capture.target.has_value()) << c.name;
        c.arrange(d, registry, app);
        EXPECT_EQ(registry.blocked(*capture.target), c.expected) << c.name;
        // Only the exited case writes a diagnostic line. The own-window case hides the exit and
        // writes none.
        EXPECT_EQ(d.diagnostics->size(), c.diagnosticLine ? 1u : 0u) << c.name;
    }
}

TEST_F(TargetRegistryTest, TargetOfTheMainProcessOrHelperIsOwnWindowWithoutALine) {
    const pid_t mainPID = desk.applications->launch(named("Norvel"));
    // mainPID is passed as the main process, so targets naming it or the registry's helper count
    // as own windows.
    auto registry = std::make_unique<TargetRegistry>(desk.platform(), mainPID);
    auto mainIdentity = TargetIdentity::running(*desk.applications, mainPID);
    auto helperIdentity = TargetIdentity::running(*desk.applications, registry->helperPID());
    ASSERT_TRUE(mainIdentity && helperIdentity);
    for (const TargetIdentity& identity : {*mainIdentity, *helperIdentity}) {
        CapturedTarget target{"s1", {identity.pid, "Norvel", std::nullopt}, identity, std::nullopt};
        EXPECT_EQ(registry->blocked(target), Reason::ownWindow);
    }
    desk.applications->quit(mainPID);
    CapturedTarget gone{"s1", {mainPID, "Norvel", std::nullopt}, *mainIdentity, std::nullopt};
    // Even after the main process quits, a target naming it is ownWindow rather than exited, and
    // no line is written.
    EXPECT_EQ(registry->blocked(gone), Reason::ownWindow);
    EXPECT_TRUE(lines().empty());
}

TEST_F(TargetRegistryTest, TestModeAllowsOnlyItsOwnTarget) {
    auto permitted = desk.launch("Testziel");
    // Andere is launched last and so is in front, which the first capture must refuse.
    auto other = desk.launch("Andere");
    auto registry = makeRegistry(permitted.pid);
    EXPECT_EQ(registry->eventTargetPID(), permitted.pid);

    auto refused = registry->capture("s1", everything());
    EXPECT_FALSE(refused.handle.has_value());
    EXPECT_EQ(encodeJSON(refused.context), (json{{"status", "empty"}}));

    desk.applications->bringToFront(permitted.pid);
    // Empty options suffice once the permitted process is in front.
    auto accepted = registry->capture("s1", {});
    ASSERT_TRUE(accepted.target.has_value());
    EXPECT_EQ(registry->blocked(*accepted.target), std::nullopt);

    // A target of another process, as an unrestricted registry would have stored it.
    auto unrestricted = makeRegistry();
    desk.applications->bringToFront(other.pid);
    auto foreign = unrestricted->capture("s1", {});
    ASSERT_TRUE(foreign.target.has_value());
    EXPECT_EQ(registry->blocked(*foreign.target), Reason::targetUnreachable);
    // The scope is checked first, before the own-window flag.
    registry->setOwnWindowFocused(true);
    EXPECT_EQ(registry->blocked(*foreign.target), Reason::targetUnreachable);
    EXPECT_EQ(registry->blocked(*accepted.target), Reason::ownWindow);
    registry->setOwnWindowFocused(false);

    EXPECT_TRUE(lines().empty());

    // The permitted pid comes back as a new process: not the permitted one, and the old target
    // names a replaced process.
    desk.applications->relaunch(permitted.pid);
    desk.applications->bringToFront(permitted.pid);
    EXPECT_FALSE(registry->capture("s1", {}).handle.has_value());
    EXPECT_EQ(registry->blocked(*accepted.target), Reason::targetReplaced);
    // Only the replaced check writes a line; the targetUnreachable and ownWindow answers above
    // wrote none.
    EXPECT_EQ(lines(), (std::vector<std::string>{"TARGET_BLOCKED:targetReplaced:alive=true"}));
}

TEST_F(TargetRegistryTest, TestModeWithATargetThatWasNotRunningAllowsNothing) {
    auto app = desk.launch();
    // A pid not in use when the registry is built, so the permitted process is absent from the
    // start.
    const pid_t missing = app.pid + 1000;
    auto registry = makeRegistry(missing);
    // With its permitted process absent, the registry has no event target and refuses every
    // capture.
    EXPECT_FALSE(registry->eventTargetPID().has_value());
    EXPECT_EQ(encodeJSON(registry->capture("s1", everything()).context), (json{{"status", "empty"}}));
    EXPECT_EQ(registry->targetCount(), 0u);

    auto unrestricted = makeRegistry();
    auto capture = unrestricted->capture("s1", {});
    ASSERT_TRUE(capture.target.has_value());
    EXPECT_EQ(registry->blocked(*capture.target), Reason::targetUnreachable);
    // Even a process that starts under that pid later is not the one taken at start-up.
    desk.applications->launch(named("Spät", missing));
    EXPECT_FALSE(registry->capture("s1", {}).handle.has_value());
}

class CorrectionFieldTest : public TargetRegistryTest {
protected:
    // These fields initialise after the base's desk and owner and before SetUp: the app is
    // launched first, then a registry is built with no restriction.
    TargetTestDesktop::App app = desk.launch("Notizen", "Hallo Welt");
    std::unique_ptr<TargetRegistry> registry = makeRegistry();
    std::string handle;

    // The handle is captured with observeCorrections, which readCorrectionField needs. 1500 ms of
    // keyboard idle is where each test starts.
    void SetUp() override {
        TargetCaptureOptions options;
        options.observeCorrections = true;
        handle = *registry->capture("s1", options).handle;
        desk.keyboard->setKeyboardIdle(1500ms);
    }
    json readField() { return encodeJSON(registry->readCorrectionField(handle, "s1")); }
};

TEST_F(CorrectionFieldTest, ReadsTheTextWithTheKeyboardIdleTime) {
    EXPECT_EQ(readField(), (json{{"status", "available"}, {"text", "Hallo Welt"}, {"keyboardIdleMs", 1500.0}}));
    // The struct's keyboardIdleMS carries the same number that the JSON shows as keyboardIdleMs.
    EXPECT_EQ(registry->readCorrectionField(handle, "s1").keyboardIdleMS, 1500.0);
    // Two minutes is 120,000 ms but is reported as 30,000, so the idle time is capped.
    desk.keyboard->setKeyboardIdle(2min);
    EXPECT_EQ(readField()["keyboardIdleMs"], 30000.0);
}

TEST_F(CorrectionFieldTest, TextLimits) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<AXValue> count;  // what "AXNumberOfCharacters" answers instead of the real count
        std::optional<std::string> expected;
    };
    // 8192 copies of a four-byte sequence make 32,768 bytes, which the case name counts as 8192
    // scalars in 16,384 units. They are accepted, so the limit is counted neither in units nor in
    // bytes.
    const std::string pairs8192 = [] {
        std::string s;
        for (int i = 0; i < 8192; ++i) s += "\xF0\x9F\x98\x80";
        return s;
    }();
    // When the value itself is longer than 8192, it is refused whatever the count says. A count of
    // 8193, or 9000 as a real number, refuses even a short value. An empty field is available with
    // empty text.
    const std::vector<Case> cases = {
        {"8192 characters", letters(8192), std::nullopt, letters(8192)},
        {"8193 characters", letters(8193), std::nullopt, std::nullopt},
        {"8192 scalars in 16384 units", pairs8192, int64_t{100}, pairs8192},
        {"count unreadable, value too long", letters(8193), AXOtherValue{"none"}, std::nullopt},
        {"count says short, value too long", letters(8193), int64_t{10}, std::nullopt},
        {"count says too long", "kurz", int64_t{8193}, std::nullopt},
        {"count as a real number", "kurz", 9000.0, std::nullopt},
        {"empty field", "", std::nullopt, std::string()},
    };
    for (const auto& c : cases) {
        // The same field is reused, and its value is overwritten in each case.
        desk.accessibility->setAttribute(app.field, ax::value, c.text);
        if (c.count) desk.accessibility->setAttribute(app.field, ax::numberOfCharacters, *c.count);
        json field = readField();
        if (c.expected) {
            EXPECT_EQ(field["status"], "available") << c.name;
            EXPECT_EQ(field["text"], *c.expected) << c.name;
        } else {
            EXPECT_EQ(field, (json{{"status", "unavailable"}})) << c.name;
        }
        // Drops the count override so the next case starts without one.
        desk.accessibility->removeAttribute(app.field, ax::numberOfCharacters);
    }
}

TEST_F(CorrectionFieldTest, FieldStatuses) {
    // Another field of the target has the focus.
    auto other = desk.accessibility->addTextField(app.window, "Betreff");
    desk.accessibility->focus(other);
    EXPECT_EQ(readField(), (json{{"status", "focusChanged"}}));
    desk.accessibility->focus(app.field);

    // Another application in front.
    auto front = desk.launch("Andere");
    // Launching Andere puts it in front; the captured field still has focus in its own app, yet
    // the status is focusChanged.
    EXPECT_EQ(readField(), (json{{"status", "focusChanged"}}));
    desk.applications->bringToFront(app.pid);
    EXPECT_EQ(readField()["status"], "available");

    desk.keyboard->setSecureInput(app.pid);
    EXPECT_EQ(readField(), (json{{"status", "protected"}}));
    desk.keyboard->setSecureInput(std::nullopt);

    // The own-window flag gives unavailable, not focusChanged.
    registry->setOwnWindowFocused(true);
    EXPECT_EQ(readField(), (json{{"status", "unavailable"}}));
    registry->setOwnWindowFocused(false);

    // A negative idle time is refused as unavailable.
    desk.keyboard->setKeyboardIdle(-1s);
    EXPECT_EQ(readField(), (json{{"status", "unavailable"}}));
    desk.keyboard->setKeyboardIdle(1s);

    EXPECT_EQ(encodeJSON(registry->readCorrectionField(handle, "s2")), (json{{"status", "unavailable"}}));
    // Once the target's process is gone, the field reads unavailable.
    desk.applications->quit(app.pid);
    EXPECT_EQ(readField(), (json{{"status", "unavailable"}}));
    (void)front;
}

TEST_F(CorrectionFieldTest, NeedsTheObservationPermissionAndAField) {
    // A capture without observeCorrections gives no permission to read, even with the field
    // focused.
    auto plain = registry->capture("s1", {});
    EXPECT_EQ(encodeJSON(registry->readCorrectionField(*plain.handle, "s1")), (json{{"status", "unavailable"}}));
    // With observation allowed but no focused field, the stored target has no element to read.
    desk.accessibility->clearFocus(app.pid);
    TargetCaptureOptions options;
    options.observeCorrections = true;
    auto fieldless = registry->capture("s1", options);
    EXPECT_EQ(encodeJSON(registry->readCorrectionField(*fieldless.handle, "s1")), (json{{"status", "unavailable"}}));
}

}  // namespace
}  // namespace norvel2
