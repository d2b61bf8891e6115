/*
 * Builds, from one desktop's components, the browser and screen-context platforms and the
 * callables for context reads, output volume and browser access. Each callable captures by
 * shared_ptr the component or platform it uses, so it stays valid after its builder returns.
 * addDesktopContextReaders and desktopBrowserAccess both take a platform from
 * desktopBrowserPlatform; passing them one instance lets page reads and access changes share its
 * script queue.
 */
#include "Norvel2Helper/DesktopReaders.h"

#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Automation/SimulatedAutomation.h"
#include "Norvel2Platform/Dispatch/GlobalQueue.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"
#include "Norvel2Platform/Preferences/SimulatedPreferences.h"
#include "Norvel2Platform/Screen/SimulatedScreen.h"
#include "Norvel2System/Browser/BrowserAccess.h"
#include "Norvel2System/Browser/BrowserContent.h"
#include "Norvel2System/Browser/BrowserContext.h"
#include "Norvel2System/Volume/SystemOutputVolume.h"

namespace norvel2 {

std::shared_ptr<BrowserPlatform> desktopBrowserPlatform(const std::shared_ptr<SimulatedDesktop>& desktop) {
    // Made on the heap so the reader and access lambdas can capture and share this one platform,
    // with its one script queue.
    auto shared = std::make_shared<BrowserPlatform>();
    BrowserPlatform& platform = *shared;
    platform.applications = desktop->component<SimulatedApplications>();
    platform.accessibility = desktop->component<SimulatedAccessibility>();
    platform.keyboard = desktop->component<SimulatedKeyboard>();
    platform.automation = desktop->component<SimulatedAutomation>();
    platform.preferences = desktop->component<SimulatedPreferences>();
    platform.clock = desktop->clock();
    // Each call makes a new serial queue on the desktop's clock, so scripts run one at a time only
    // among holders of the same platform.
    platform.scriptQueue = std::make_shared<SerialQueue>("Norvel2.browser-scripts", desktop->clock());
    // The preference tool of this desktop; it takes the same argument vector as the real one.
    std::shared_ptr<SimulatedPreferences> preferences = desktop->component<SimulatedPreferences>();
    // The tool path in the first argument is ignored; only the argument vector reaches the
    // desktop's preference component, which the lambda keeps alive.
    platform.runTool = [preferences](const std::string&, const std::vector<std::string>& arguments) {
        return preferences->runTool(arguments);
    };
    return shared;
}

ScreenContextPlatform desktopScreenPlatform(const std::shared_ptr<SimulatedDesktop>& desktop) {
    ScreenContextPlatform platform;
    platform.screen = desktop->component<SimulatedScreen>();
    // The one screen component fills both the screen and the recognition slots.
    platform.recognition = desktop->component<SimulatedScreen>();
    platform.accessibility = desktop->component<SimulatedAccessibility>();
    platform.permissions = desktop->component<SimulatedPermissions>();
    platform.keyboard = desktop->component<SimulatedKeyboard>();
    platform.applications = desktop->component<SimulatedApplications>();
    platform.clock = desktop->clock();
    // Aliasing constructor with an empty owner: a non-owning pointer to the process-wide global
    // queue, with no reference count, so nothing is ever deleted through it.
    platform.deadlineQueue = std::shared_ptr<TaskQueue>(std::shared_ptr<void>(), &GlobalQueue::shared());
    return platform;
}

void addDesktopContextReaders(ContextRequests::Readers& readers, const std::shared_ptr<SimulatedDesktop>& desktop,
                              std::shared_ptr<BrowserPlatform> browser) {
    // One screen platform on the heap, shared by the text and screenshot readers below.
    auto screen = std::make_shared<ScreenContextPlatform>(desktopScreenPlatform(desktop));
    // `browser` must not be null; each call dereferences it.
    readers.browserURL = [browser](const CapturedTarget& target) { return BrowserContext::read(*browser, target); };
    readers.browserContent = [browser](const CapturedTarget& target, const std::vector<std::string>& consent) {
        return BrowserContent::read(*browser, target, consent);
    };
    readers.screenText = [screen](const CapturedTarget& target, ScreenContextCancellation& cancellation) {
        return ScreenContext::read(*screen, target, cancellation);
    };
    readers.screenshot = [screen](const CapturedTarget& target, ScreenContextCancellation& cancellation) {
        return ScreenContext::screenshot(*screen, target, cancellation);
    };
    std::shared_ptr<SimulatedPermissions> permissions = desktop->component<SimulatedPermissions>();
    // Asked on every call, so a permission change shows at the next read.
    readers.screenCaptureAllowed = [permissions] { return permissions->screenCaptureAllowed(); };
    std::shared_ptr<SimulatedApplications> applications = desktop->component<SimulatedApplications>();
    readers.frontmostPID = [applications]() -> std::optional<pid_t> {
        auto front = applications->frontmostApplication();
        // With no frontmost application the reader returns nullopt instead of a pid.
        if (!front) return std::nullopt;
        return front->processIdentifier;
    };
}

VolumeRequests::Volume desktopOutputVolume(const std::shared_ptr<SimulatedDesktop>& desktop) {
    // One volume object shared by all three callables, so resumeRefusedWrite reaches the same
    // object whose write was refused.
    auto volume = std::make_shared<SystemOutputVolume>(
        OutputVolumeRunner::standard(OutputVolumeRunner::throughAutomation(desktop->component<SimulatedAutomation>())));
    // Copies deviceID, volume and muted one by one into the request's state type.
    auto state = [](const OutputVolumeState& read) {
        return VolumeRequests::State{read.deviceID, read.volume, read.muted};
    };
    VolumeRequests::Volume requests;
    requests.read = [volume, state] { return state(volume->read()); };
    requests.write = [volume, state](const std::string& deviceID, double level, bool muted) {
        return state(volume->write(deviceID, level, muted));
    };
    requests.resumeRefusedWrite = [volume] { return volume->resumeRefusedWrite(); };
    return requests;
}

BrowserAccessRequests::Browsers desktopBrowserAccess(std::shared_ptr<BrowserPlatform> platform) {
    BrowserAccessRequests::Browsers browsers;
    browsers.installed = [platform] {
        // Starting from json::array() makes no installed browsers come out as [] rather than null;
        // each row goes through its own JSON conversion.
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& row : BrowserAccess::installed(*platform)) rows.push_back(row);
        return rows;
    };
    browsers.set = [platform](bool value, const std::string& browserID) {
        return BrowserAccess::set(*platform, value, browserID);
    };
    return browsers;
}

}  // namespace norvel2
