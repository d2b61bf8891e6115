/*
 * Exercises the simulated automation component through its public Automation interface on a
 * simulated desktop driven by a manual clock. The tests cover per-application permission and its
 * one-time consent prompt, script results and error numbers, timeouts measured on the desktop's
 * clock, and a System Events Cmd-V keystroke guarded by a front-process check. Each test gets a
 * fresh fixture, so permissions, prompt answers, handlers and latencies never carry over between
 * tests. Simulated waits, such as a prompt's answer or a script's latency, show up as a move of
 * desktop->now() in nanoseconds.
 */
#include <gtest/gtest.h>

#include <string>

#include "LatenciesPassAtOnce.h"
#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Automation/SimulatedAutomation.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using Permission = SimulatedAutomation::Permission;

const std::string kBrowser = "com.example.browser";

// Builds a script that asks the application to return "hallo" inside a timeout block; the timeout
// test passes 1 or 5 seconds against a 3-second latency.
std::string script(const std::string& app, int timeoutSeconds = 1) {
    return "with timeout of " + std::to_string(timeoutSeconds) + " seconds\n    tell application id \"" + app +
           "\"\n        return \"hallo\"\n    end tell\nend timeout";
}

class AutomationTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, which this order needs: the desktop uses the
    // clock, the latency helper uses both, and the automation component comes from the desktop.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SimulatedDesktop> desktop = SimulatedDesktop::make(clock);
    test::LatenciesPassAtOnce latencies{*desktop, clock};
    std::shared_ptr<SimulatedAutomation> automation = desktop->component<SimulatedAutomation>();
    // The same object seen through its interface: tests configure through the simulated type and
    // call only what production code can reach.
    std::shared_ptr<Automation> interface = automation;

    // Decides only what a script returns; whether it runs at all is still up to the permission.
    void browserAnswers() {
        automation->setHandler(kBrowser, [](const std::string&) { return AutomationResult::text("hallo"); });
    }
};

TEST_F(AutomationTest, PermissionIsPerApplicationAndThePromptDecidesItOnce) {
    browserAnswers();
    // Passing false forbids a prompt, so an undecided permission reports that consent would be
    // needed and shows nothing.
    EXPECT_EQ(interface->determinePermission(kBrowser, false), kAutomationWouldRequireConsent);
    EXPECT_EQ(automation->promptsShown(kBrowser), 0);
    automation->setPromptAnswer(kBrowser, true, 2s);
    const uint64_t before = desktop->now();
    EXPECT_EQ(interface->determinePermission(kBrowser, true), kAutomationNoError);
    EXPECT_EQ(desktop->now() - before, 2'000'000'000u);  // the user took two seconds
    // The prompt's answer is kept: asking again neither prompts nor waits.
    EXPECT_EQ(interface->determinePermission(kBrowser, true), kAutomationNoError);
    EXPECT_EQ(automation->promptsShown(kBrowser), 1);
    automation->setPermission(kBrowser, Permission::denied);  // changed in the system settings
    EXPECT_EQ(interface->determinePermission(kBrowser, false), kAutomationNotPermitted);
    EXPECT_EQ(interface->determinePermission("com.example.absent", true), kAutomationProcessNotFound);
}

TEST_F(AutomationTest, ScriptsGetAResultOrAnErrorNumber) {
    browserAnswers();
    // Here run() itself shows the prompt; its refusal becomes kAutomationNotPermitted.
    automation->setPromptAnswer(kBrowser, false);
    const AutomationResult denied = interface->run(script(kBrowser));
    EXPECT_TRUE(denied.failed);
    EXPECT_EQ(denied.errorNumber, kAutomationNotPermitted);
    EXPECT_EQ(automation->promptsShown(kBrowser), 1);

    automation->setPermission(kBrowser, Permission::granted);
    const AutomationResult ok = interface->run(script(kBrowser));
    ASSERT_TRUE(ok.value);
    EXPECT_EQ(ok.value->stringValue, "hallo");
    EXPECT_EQ(ok.value->typeCode, kDescriptorTypeUnicodeText);

    EXPECT_EQ(interface->run(script("com.example.absent")).errorNumber, kAutomationProcessNotFound);
    // An unclosed tell block and a script that names no application both come back as not
    // compiled.
    EXPECT_FALSE(interface->run("tell application id \"" + kBrowser + "\"\nreturn 1").compiled);
    EXPECT_FALSE(interface->run("return 1").compiled);
}

TEST_F(AutomationTest, AScriptSlowerThanItsTimeoutFailsOnceTheTimeoutHasPassed) {
    browserAnswers();
    automation->setPermission(kBrowser, Permission::granted);
    automation->setLatency(kBrowser, 3s);
    uint64_t before = desktop->now();
    // With a 3 s latency, a 1 s timeout fails after exactly 1 s of clock time, and a 5 s timeout
    // returns after the full 3 s.
    EXPECT_EQ(interface->run(script(kBrowser, 1)).errorNumber, kAutomationTimedOut);
    EXPECT_EQ(desktop->now() - before, 1'000'000'000u);
    before = desktop->now();
    EXPECT_TRUE(interface->run(script(kBrowser, 5)).value);
    EXPECT_EQ(desktop->now() - before, 3'000'000'000u);
}

TEST_F(AutomationTest, SystemEventsTypesCommandVOnlyIntoTheNamedFrontProcess) {
    auto applications = desktop->component<SimulatedApplications>();
    auto accessibility = desktop->component<SimulatedAccessibility>();
    auto pasteboard = desktop->component<SimulatedPasteboard>();
    desktop->component<SimulatedPermissions>()->setAccessibilityTrusted(true);
    SimulatedApplications::ApplicationSpec spec;
    spec.name = "Editor";
    const pid_t editor = applications->launch(spec);
    const AXElement field = accessibility->addTextField(accessibility->addWindow(editor), "");
    accessibility->focus(field);
    // The text is put on the pasteboard as another process, so only the keystroke can bring it
    // into the field.
    pasteboard->copyTextAsApplication(1234, "eingefügt");
    automation->setPermission(SimulatedAutomation::systemEventsBundleID, Permission::granted);
    // The script returns false without typing when the frontmost process's unix id differs from
    // pid, and otherwise sends Cmd-V and returns true.
    auto paste = [&](pid_t pid) {
        return interface->run(
            "with timeout of 1 seconds\n    tell application id \"com.apple.systemevents\"\n"
            "        set frontProcess to first application process whose frontmost is true\n"
            "        if unix id of frontProcess is not " +
            std::to_string(pid) +
            " then return false\n        keystroke \"v\" using command down\n"
            "        return true\n    end tell\nend timeout");
    };
    // editor + 1 is not the front process, so the answer is false and the field stays empty.
    const AutomationResult elsewhere = paste(editor + 1);
    ASSERT_TRUE(elsewhere.value);
    EXPECT_EQ(elsewhere.value->booleanValue, false);
    EXPECT_EQ(accessibility->text(field), "");
    const AutomationResult sent = paste(editor);
    ASSERT_TRUE(sent.value);
    EXPECT_EQ(sent.value->booleanValue, true);
    EXPECT_EQ(accessibility->text(field), "eingefügt");
}

}  // namespace
}  // namespace norvel2
