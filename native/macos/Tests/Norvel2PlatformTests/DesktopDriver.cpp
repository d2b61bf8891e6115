/*
 * Builds the DesktopDriver for the simulated desktop: one ManualClock drives a SimulatedDesktop,
 * whose components are handed out both as the interfaces under test and, through the driver's
 * lambdas, as the means by which tests play the user and the other applications. The desktop and a
 * LatenciesPassAtOnce tied to it are kept alive through driver.keepAlive for as long as the driver
 * lives.
 */
#include "DesktopDriver.h"

#include "LatenciesPassAtOnce.h"
#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"

namespace norvel2::test {

DesktopDriver simulatedDesktopDriver() {
    // The same clock is given to the desktop and put in driver.clock, so a test's advance moves
    // the desktop's time.
    auto clock = std::make_shared<ManualClock>();
    auto desktop = SimulatedDesktop::make(clock);
    auto applications = desktop->component<SimulatedApplications>();
    auto accessibility = desktop->component<SimulatedAccessibility>();
    auto keyboard = desktop->component<SimulatedKeyboard>();
    auto pasteboard = desktop->component<SimulatedPasteboard>();
    auto permissions = desktop->component<SimulatedPermissions>();

    // The world outside takes its latencies on its own: they pass as the calls wait for them.
    struct World {
        std::shared_ptr<SimulatedDesktop> desktop;
        LatenciesPassAtOnce latencies;
    };
    DesktopDriver driver;
    // keepAlive is a shared_ptr<void>, yet it still destroys World correctly, because the
    // shared_ptr records World's deleter when it is created from make_shared<World>.
    driver.keepAlive = std::make_shared<World>(World{desktop, LatenciesPassAtOnce(*desktop, clock)});
    driver.clock = clock;
    driver.applications = applications;
    driver.accessibility = accessibility;
    driver.keyboard = keyboard;
    driver.pasteboard = pasteboard;
    driver.permissions = permissions;
    // Each lambda captures its component's shared_ptr by value, so every copy of the std::function
    // keeps that component alive.
    driver.launchApplication = [applications](const std::string& name) {
        // For example the name "Second" gets the bundle identifier "com.example.Second".
        return applications->launch(name, "com.example." + name);
    };
    driver.quitApplication = [applications](pid_t pid) { applications->quit(pid); };
    driver.relaunchApplication = [applications](pid_t pid) { applications->relaunch(pid); };
    driver.machineWakes = [applications] { applications->wake(); };
    driver.setActivationDelay = [applications](pid_t pid, std::chrono::nanoseconds delay) {
        applications->setActivationDelay(pid, delay);
    };
    // Every call adds a new window holding one text field, focuses that field and returns it.
    driver.addFocusedField = [accessibility](pid_t pid) {
        auto window = accessibility->addWindow(pid, "Window");
        auto field = accessibility->addTextField(window);
        accessibility->focus(field);
        return field;
    };
    driver.fieldText = [accessibility](const AXElement& field) { return accessibility->text(field); };
    driver.applicationReadsText = [pasteboard](pid_t reader) { return pasteboard->readStringAsApplication(reader); };
    driver.applicationCopiesText = [pasteboard](pid_t writer, const std::string& text) {
        pasteboard->copyTextAsApplication(writer, text);
    };
    driver.pressKey = [keyboard](uint16_t keyCode) { return keyboard->pressKey(keyCode); };
    driver.releaseKey = [keyboard](uint16_t keyCode) { return keyboard->releaseKey(keyCode); };
    // true maps to a timeout disable and false to a user-input disable.
    driver.systemDisablesTaps = [keyboard](bool byTimeout) {
        keyboard->disableTaps(byTimeout ? SimulatedKeyboard::TapDisableReason::timeout
                                        : SimulatedKeyboard::TapDisableReason::userInput);
    };
    driver.injectAttributeError = [accessibility](const AXElement& element, const std::string& attribute, AXError error,
                                                  std::chrono::nanoseconds latency) {
        accessibility->injectFault(element, attribute, error, latency);
    };
    driver.refusePasteboardWrites = [pasteboard](bool refuse) { pasteboard->setRefusesWrites(refuse); };
    driver.setAccessibilityTrusted = [permissions](bool trusted) { permissions->setAccessibilityTrusted(trusted); };
    driver.setScreenCaptureAllowed = [permissions](bool allowed) { permissions->setScreenCaptureAllowed(allowed); };
    driver.setMicrophoneAuthorization = [permissions](MicrophoneAuthorization status) {
        permissions->setMicrophoneAuthorization(status);
    };
    driver.answerMicrophonePrompt = [permissions](bool granted) { permissions->answerMicrophoneRequest(granted); };
    // The driver is returned by value; the shared pointers and lambdas inside it share the one
    // desktop.
    return driver;
}

}  // namespace norvel2::test
