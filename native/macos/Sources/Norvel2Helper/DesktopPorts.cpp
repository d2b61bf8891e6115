#include "Norvel2Helper/DesktopPorts.h"

#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"

namespace norvel2 {

namespace {

std::string microphoneState(MicrophoneAuthorization status) {
    switch (status) {
        case MicrophoneAuthorization::authorized:
            return "granted";
        case MicrophoneAuthorization::notDetermined:
            return "notDetermined";
        case MicrophoneAuthorization::denied:
        case MicrophoneAuthorization::restricted:
            return "denied";
    }
    return "denied";
}

}  // namespace

SystemPorts desktopSystemPorts(const std::shared_ptr<SimulatedDesktop>& desktop) {
    auto ports = unavailableSystemPorts();
    auto& platform = ports.platform;
    std::shared_ptr<Permissions> permissions = desktop->component<SimulatedPermissions>();
    std::shared_ptr<Keyboard> keyboard = desktop->component<SimulatedKeyboard>();
    platform.accessibilityTrusted = [permissions] { return permissions->accessibilityTrusted(); };
    platform.screenCaptureAllowed = [permissions] { return permissions->screenCaptureAllowed(); };
    platform.microphonePermission = [permissions] { return microphoneState(permissions->microphoneAuthorization()); };
    platform.promptForAccessibility = [permissions] { permissions->promptForAccessibility(); };
    platform.requestScreenCapture = [permissions] { permissions->requestScreenCapture(); };
    platform.requestMicrophoneAccess = [permissions](std::function<void()> answered) {
        permissions->requestMicrophoneAccess([answered = std::move(answered)](bool) { answered(); });
    };
    platform.secureInputEnabled = [keyboard] { return keyboard->isSecureEventInputEnabled(); };
    platform.heldKeys = [keyboard] {
        std::vector<int64_t> held;
        for (uint16_t code = 0; code < 256; ++code) {
            if (keyboard->keyState(EventSourceState::combinedSession, code)) held.push_back(code);
        }
        return held;
    };
    return ports;
}

TargetPlatform desktopTargetPlatform(const std::shared_ptr<SimulatedDesktop>& desktop) {
    TargetPlatform platform;
    platform.applications = desktop->component<SimulatedApplications>();
    platform.accessibility = desktop->component<SimulatedAccessibility>();
    platform.keyboard = desktop->component<SimulatedKeyboard>();
    platform.pasteboard = desktop->component<SimulatedPasteboard>();
    platform.clock = desktop->clock();
    return platform;
}

}  // namespace norvel2
