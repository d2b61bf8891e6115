/*
 * Fills a TypedSystemHost::Options from one desktop: system ports, target platform, context
 * readers, output volume and browser access all draw their components from it and share its clock.
 * wireSimulatedDesktop is the entry point, and each helper in the anonymous namespace builds one
 * piece. The hotkey tap, capture engine and paste service are factories that build nothing until
 * the host calls them. One browser platform is shared by the context readers and browser access,
 * so their browser scripts run on one serial queue. The paste factory keeps a reference to
 * `mainLoop`, so that loop must outlive the options.
 */
#include "Norvel2Helper/SimulatedDesktopWiring.h"

#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Audio/SimulatedAudio.h"
#include "Norvel2Platform/Automation/SimulatedAutomation.h"
#include "Norvel2Platform/Dispatch/GlobalQueue.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/NameTagging/SimulatedNameTagger.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"
#include "Norvel2Platform/Preferences/SimulatedPreferences.h"
#include "Norvel2Platform/Screen/SimulatedScreen.h"
#include "Norvel2System/Browser/BrowserAccess.h"
#include "Norvel2System/Browser/BrowserContent.h"
#include "Norvel2System/Browser/BrowserContext.h"
#include "Norvel2System/Capture/NativeCapture.h"
#include "Norvel2System/Keys/HotkeyTap.h"
#include "Norvel2System/Paste/ClipboardTransaction.h"
#include "Norvel2System/Paste/PasteService.h"
#include "Norvel2System/Screen/ScreenContext.h"
#include "Norvel2System/Volume/SystemOutputVolume.h"

namespace norvel2 {

namespace {

// The hotkey tap, the capture engine, the paste service and what the host reads of the system;
// what is not built on the desktop yet stays the unavailable stand-in.
SystemPorts desktopSystemPorts(const std::shared_ptr<SimulatedDesktop>& desktop, RunLoop& mainLoop) {
    // Starts from unavailableSystemPorts(), so every port this function does not assign keeps that
    // value.
    auto ports = unavailableSystemPorts();
    // Held through their interface types; the same shared_ptrs go into ports.platform and into the
    // factories' captures.
    std::shared_ptr<Permissions> permissions = desktop->component<SimulatedPermissions>();
    std::shared_ptr<Keyboard> keyboard = desktop->component<SimulatedKeyboard>();
    std::shared_ptr<Applications> applications = desktop->component<SimulatedApplications>();
    std::shared_ptr<Audio> audio = desktop->component<SimulatedAudio>();
    ports.platform.keyboard = keyboard;
    ports.platform.applications = applications;
    ports.platform.permissions = permissions;
    ports.platform.audio = audio;
    // Each call makes a new tap, and every tap shares the desktop's keyboard, applications,
    // permissions and clock.
    ports.makeHotkeyTap = [keyboard, applications, permissions, clock = desktop->clock()](
                              std::weak_ptr<SystemMessageSink> sink,
                              std::function<void(std::string_view)> failure) -> std::shared_ptr<HostHotkeyTap> {
        HotkeyTap::Dependencies dependencies;
        dependencies.keyboard = keyboard;
        dependencies.applications = applications;
        dependencies.permissions = permissions;
        dependencies.clock = clock;
        // Asks the permissions component each time the tap checks, not once at wiring.
        dependencies.permission = [permissions] { return permissions->accessibilityTrusted(); };
        dependencies.createTap = HotkeyTap::sessionTap(keyboard);
        dependencies.sink = std::move(sink);
        // Adapts the host's string_view failure callback to the tap's std::string one; the string
        // converts implicitly.
        dependencies.failure = [failure = std::move(failure)](const std::string& reason) { failure(reason); };
        return HotkeyTap::make(std::move(dependencies));
    };
    // Each call makes a new capture engine over the desktop's audio, permissions and clock.
    ports.makeCapture = [audio, permissions, clock = desktop->clock()](
                            std::weak_ptr<SystemMessageSink> sink) -> std::shared_ptr<HostCapture> {
        return NativeCapture::make(std::move(sink), {audio, permissions, clock});
    };
    // `mainLoop` is captured by reference and must outlive every call; `desktop` is captured by
    // shared_ptr and lives as long as this factory.
    ports.makePasteService = [desktop, &mainLoop](
                                 std::weak_ptr<SystemMessageSink> sink,
                                 std::shared_ptr<TargetRegistry> registry) -> std::shared_ptr<HostPasteService> {
        // One PasteLoop goes to both the clipboard transaction and the service, so both wait on
        // the same main loop.
        PasteLoop loop{mainLoop};
        // Each call makes a fresh clipboard transaction over the desktop's pasteboard; two paste
        // services never share one.
        auto clipboard = std::make_shared<ClipboardTransaction>(desktop->component<SimulatedPasteboard>(), loop);
        PasteDesktop pasteDesktop{desktop->component<SimulatedAutomation>()};
        return std::make_shared<PasteService>(std::move(registry), std::move(sink), std::move(clipboard),
                                              std::move(pasteDesktop), loop);
    };
    return ports;
}

// What the target registry reads.
TargetPlatform desktopTargetPlatform(const std::shared_ptr<SimulatedDesktop>& desktop) {
    // Taken from the same desktop as the paste and context pieces, so targets are captured from
    // the same applications, accessibility and pasteboard those use.
    TargetPlatform platform;
    platform.applications = desktop->component<SimulatedApplications>();
    platform.accessibility = desktop->component<SimulatedAccessibility>();
    platform.keyboard = desktop->component<SimulatedKeyboard>();
    platform.pasteboard = desktop->component<SimulatedPasteboard>();
    platform.clock = desktop->clock();
    return platform;
}

// One for the helper: every automation script to a browser, from page reads and from access
// changes alike, runs on its one script queue.
std::shared_ptr<BrowserPlatform> desktopBrowserPlatform(const std::shared_ptr<SimulatedDesktop>& desktop) {
    auto shared = std::make_shared<BrowserPlatform>();
    BrowserPlatform& platform = *shared;
    platform.applications = desktop->component<SimulatedApplications>();
    platform.accessibility = desktop->component<SimulatedAccessibility>();
    platform.keyboard = desktop->component<SimulatedKeyboard>();
    platform.automation = desktop->component<SimulatedAutomation>();
    platform.preferences = desktop->component<SimulatedPreferences>();
    platform.clock = desktop->clock();
    // Each call makes a new queue; wireSimulatedDesktop calls this once and shares the result.
    platform.scriptQueue = std::make_shared<SerialQueue>("Norvel2.browser-scripts", desktop->clock());
    // The preference tool of this desktop; it takes the same argument vector as the real one.
    std::shared_ptr<SimulatedPreferences> preferences = desktop->component<SimulatedPreferences>();
    // Ignores the tool path and passes only the argument vector to the desktop's preference
    // component.
    platform.runTool = [preferences](const std::string&, const std::vector<std::string>& arguments) {
        return preferences->runTool(arguments);
    };
    return shared;
}

ScreenContextPlatform desktopScreenPlatform(const std::shared_ptr<SimulatedDesktop>& desktop) {
    ScreenContextPlatform platform;
    platform.screen = desktop->component<SimulatedScreen>();
    platform.recognition = desktop->component<SimulatedScreen>();
    platform.accessibility = desktop->component<SimulatedAccessibility>();
    platform.permissions = desktop->component<SimulatedPermissions>();
    platform.keyboard = desktop->component<SimulatedKeyboard>();
    platform.applications = desktop->component<SimulatedApplications>();
    platform.clock = desktop->clock();
    // Aliasing constructor with an empty owner: a non-owning pointer to the global queue, which is
    // never deleted through it.
    platform.deadlineQueue = std::shared_ptr<TaskQueue>(std::shared_ptr<void>(), &GlobalQueue::shared());
    return platform;
}

// The four slower context reads; the target registry, Screen Recording and the front
// application are the host's.
void addDesktopContextReaders(ContextRequests::Readers& readers, const std::shared_ptr<SimulatedDesktop>& desktop,
                              std::shared_ptr<BrowserPlatform> browser) {
    // One screen platform on the heap, shared by both screen readers.
    auto screen = std::make_shared<ScreenContextPlatform>(desktopScreenPlatform(desktop));
    readers.browserURL = [browser](const CapturedTarget& target) { return BrowserContext::read(*browser, target); };
    // Consent is a list of BrowserID values, passed unchanged to the content read.
    readers.browserContent = [browser](const CapturedTarget& target, const std::vector<BrowserID>& consent) {
        return BrowserContent::read(*browser, target, consent);
    };
    readers.screenText = [screen](const CapturedTarget& target, ScreenContextCancellation& cancellation) {
        return ScreenContext::read(*screen, target, cancellation);
    };
    readers.screenshot = [screen](const CapturedTarget& target, ScreenContextCancellation& cancellation) {
        return ScreenContext::screenshot(*screen, target, cancellation);
    };
}

// The volume scripts through the desktop's automation, one runner for the life of the helper.
VolumeRequests::Volume desktopOutputVolume(const std::shared_ptr<SimulatedDesktop>& desktop) {
    auto volume = std::make_shared<SystemOutputVolume>(
        OutputVolumeRunner::standard(OutputVolumeRunner::throughAutomation(desktop->component<SimulatedAutomation>())));
    // Copies deviceID, volume and muted one by one into the request's state.
    auto state = [](const OutputVolumeState& read) {
        return VolumeRequests::State{read.deviceID, read.volume, read.muted};
    };
    VolumeRequests::Volume requests;
    // All three callables share one volume object, so resumeRefusedWrite acts on the object whose
    // write was refused.
    requests.read = [volume, state] { return state(volume->read()); };
    requests.write = [volume, state](const std::string& deviceID, double level, bool muted) {
        return state(volume->write(deviceID, level, muted));
    };
    requests.resumeRefusedWrite = [volume] { return volume->resumeRefusedWrite(); };
    return requests;
}

BrowserAccessRequests::Browsers desktopBrowserAccess(std::shared_ptr<BrowserPlatform> platform) {
    BrowserAccessRequests::Browsers browsers;
    // The installed list is returned as BrowserAccess gives it, with no conversion.
    browsers.installed = [platform] { return BrowserAccess::installed(*platform); };
    browsers.set = [platform](bool value, BrowserID browserID) {
        return BrowserAccess::set(*platform, value, browserID);
    };
    return browsers;
}

}  // namespace

void wireSimulatedDesktop(TypedSystemHost::Options& options, const std::shared_ptr<SimulatedDesktop>& desktop,
                          RunLoop& mainLoop) {
    // Each assignment replaces the whole field, so anything set in these fields before this call
    // is lost.
    options.ports = desktopSystemPorts(desktop, mainLoop);
    options.targets = desktopTargetPlatform(desktop);
    // addDesktopContextReaders assigns only its four read callables, so the name tagger set here
    // stays in place.
    options.contextReaders.nameTagger = desktop->component<SimulatedNameTagger>();
    // Built once and passed to both the context readers and browser access, so page reads and
    // access changes share one script queue.
    auto browserPlatform = desktopBrowserPlatform(desktop);
    addDesktopContextReaders(options.contextReaders, desktop, browserPlatform);
    options.volume = desktopOutputVolume(desktop);
    options.browsers = desktopBrowserAccess(browserPlatform);
}

}  // namespace norvel2
