/*
 * Builds the helper's system ports and target platform from a SimulatedDesktop's components. It
 * starts from unavailableSystemPorts, fills in platform queries as lambdas that share the
 * component pointers, and sets factories that build a HotkeyTap, a NativeCapture and a
 * PasteService and wrap each one in an adapter to the host interface. The adapters forward each
 * call as it is; the only changes are a ClockAnchor split into its main and peer values and an
 * absent capture label passed as an empty string.
 */
#include "Norvel2Helper/DesktopPorts.h"

#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Audio/SimulatedAudio.h"
#include "Norvel2Platform/Automation/SimulatedAutomation.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"
#include "Norvel2System/Capture/MicrophonePermission.h"
#include "Norvel2System/Capture/MicrophoneSituation.h"
#include "Norvel2System/Capture/NativeCapture.h"
#include "Norvel2System/Keys/HotkeyTap.h"
#include "Norvel2System/Keys/SecureInputHolder.h"
#include "Norvel2System/Keys/SystemHotkeys.h"
#include "Norvel2System/Keys/SystemKeyNames.h"
#include "Norvel2System/Paste/ClipboardTransaction.h"
#include "Norvel2System/Paste/PasteService.h"

namespace norvel2 {

namespace {

// Each call goes straight to the HotkeyTap; applyClock passes the anchor's two values separately.
class DesktopHotkeyTap final : public HostHotkeyTap {
public:
    explicit DesktopHotkeyTap(std::shared_ptr<HotkeyTap> tap) : tap_(std::move(tap)) {}

    void update(const std::vector<Schema9>& shortcuts, contract::Mode mode) override { tap_->update(shortcuts, mode); }
    void update(bool active, bool ownWindow, bool suspended) override { tap_->update(active, ownWindow, suspended); }
    void applyClock(const ClockAnchor& anchor) override { tap_->applyClock(anchor.main, anchor.peer); }
    void setRecordReleased(std::function<void(uint64_t, uint64_t)> released) override {
        tap_->setRecordReleased(std::move(released));
    }
    void start() override { tap_->start(); }
    bool enabled() const override { return tap_->enabled(); }
    void close() override { tap_->close(); }

private:
    std::shared_ptr<HotkeyTap> tap_;
};

// Each call goes straight to the PasteService, with its arguments and result unchanged.
class DesktopPasteService final : public HostPasteService {
public:
    explicit DesktopPasteService(std::shared_ptr<PasteService> service) : service_(std::move(service)) {}

    bool reserve(const std::string& pasteID, const std::string& sessionID) override {
        return service_->reserve(pasteID, sessionID);
    }
    void markCancelled(const std::string& pasteID) override { service_->markCancelled(pasteID); }
    void paste(const PasteRequest& request) override { service_->paste(request); }
    void cancel(const std::string& pasteID) override { service_->cancel(pasteID); }
    void copy(const std::string& text) override { service_->copy(text); }
    void release(const std::string& sessionID) override { service_->release(sessionID); }
    void close() override { service_->close(); }

private:
    std::shared_ptr<PasteService> service_;
};

class DesktopCapture final : public HostCapture {
public:
    explicit DesktopCapture(std::shared_ptr<NativeCapture> capture) : capture_(std::move(capture)) {}

    void prepare(const std::optional<std::string>& label, const std::optional<std::string>& requestID) override {
        // The capture takes a plain string, so an absent label arrives as an empty one.
        capture_->prepare(label.value_or(""), requestID);
    }
    void start(const std::string& sessionID, const std::optional<std::string>& label, bool agc,
               std::optional<uint64_t> pushToTalkKeyNS, const std::optional<std::string>& requestID) override {
        capture_->start(sessionID, label.value_or(""), agc, pushToTalkKeyNS, requestID);
    }
    void stop(const std::string& sessionID, MessageType command, const std::optional<std::string>& requestID,
              std::optional<uint64_t> cutAtNS) override {
        capture_->stop(sessionID, command, requestID, cutAtNS);
    }
    void keepAlive(const std::string& sessionID, const std::optional<std::string>& requestID) override {
        capture_->keepAlive(sessionID, requestID);
    }
    void released(uint64_t pressedAtMainNS, uint64_t atMainNS) override {
        capture_->released(pressedAtMainNS, atMainNS);
    }
    void applyClock(const ClockAnchor& anchor) override { capture_->applyClock(anchor.main, anchor.peer); }
    void close() override { capture_->close(); }

private:
    std::shared_ptr<NativeCapture> capture_;
};

}  // namespace

SystemPorts desktopSystemPorts(const std::shared_ptr<SimulatedDesktop>& desktop, RunLoop& mainLoop) {
    // Any port not assigned below keeps the value unavailableSystemPorts gave it.
    auto ports = unavailableSystemPorts();
    auto& platform = ports.platform;
    // Each component is fetched once here and shared by every lambda that captures it.
    std::shared_ptr<Permissions> permissions = desktop->component<SimulatedPermissions>();
    std::shared_ptr<Keyboard> keyboard = desktop->component<SimulatedKeyboard>();
    platform.accessibilityTrusted = [permissions] { return permissions->accessibilityTrusted(); };
    platform.screenCaptureAllowed = [permissions] { return permissions->screenCaptureAllowed(); };
    platform.microphonePermission = [permissions] {
        return microphonePermission(permissions->microphoneAuthorization());
    };
    platform.promptForAccessibility = [permissions] { permissions->promptForAccessibility(); };
    platform.requestScreenCapture = [permissions] { permissions->requestScreenCapture(); };
    // The granted-or-denied flag is dropped: the caller only learns that an answer came.
    platform.requestMicrophoneAccess = [permissions](std::function<void()> answered) {
        permissions->requestMicrophoneAccess([answered = std::move(answered)](bool) { answered(); });
    };
    platform.secureInputEnabled = [keyboard] { return keyboard->isSecureEventInputEnabled(); };
    std::shared_ptr<Applications> applications = desktop->component<SimulatedApplications>();
    // The secure-input session is read again on each call, not once at build time.
    platform.secureInputHolder = [keyboard, applications] {
        return SecureInputHolder::holder(SecureInputHolder::sessionReader(keyboard)(),
                                         SecureInputHolder::nameReader(applications));
    };
    // No hotkeys can be read: nullopt; otherwise one (keyCode, modifiers) pair per system hotkey.
    platform.systemHotkeys = [keyboard]() -> std::optional<std::vector<std::pair<int64_t, int64_t>>> {
        auto hotkeys = SystemHotkeys::read(*keyboard);
        if (!hotkeys) return std::nullopt;
        std::vector<std::pair<int64_t, int64_t>> pairs;
        for (const auto& hotkey : *hotkeys) pairs.emplace_back(hotkey.keyCode, hotkey.modifiers);
        return pairs;
    };
    platform.keyNames = [keyboard] {
        std::vector<std::pair<int64_t, std::string>> names;
        for (const auto& name : SystemKeyNames::read(*keyboard)) names.emplace_back(name.keyCode, name.name);
        return names;
    };
    // The tap is built only when the host calls this with its sink and failure callback; the clock
    // is taken from the desktop at build time.
    ports.makeHotkeyTap = [keyboard, applications, permissions, clock = desktop->clock()](
                              std::weak_ptr<SystemMessageSink> sink,
                              std::function<void(std::string_view)> failure) -> std::shared_ptr<HostHotkeyTap> {
        HotkeyTap::Dependencies dependencies;
        dependencies.keyboard = keyboard;
        dependencies.applications = applications;
        dependencies.permissions = permissions;
        dependencies.clock = clock;
        dependencies.permission = [permissions] { return permissions->accessibilityTrusted(); };
        dependencies.createTap = HotkeyTap::sessionTap(keyboard);
        dependencies.sink = std::move(sink);
        // The tap reports failures as std::string; this adapts them to the host's string_view
        // callback.
        dependencies.failure = [failure = std::move(failure)](const std::string& reason) { failure(reason); };
        return std::make_shared<DesktopHotkeyTap>(HotkeyTap::make(std::move(dependencies)));
    };
    std::shared_ptr<Audio> audio = desktop->component<SimulatedAudio>();
    // The list of system processes is computed once, when the ports are built, and reused on every
    // query.
    platform.microphoneUsers = [audio, processes = MicrophoneSituation::systemProcesses(applications)](pid_t owner) {
        return MicrophoneSituation::read(owner, *audio, processes);
    };
    ports.makeCapture = [audio, permissions, clock = desktop->clock()](
                            std::weak_ptr<SystemMessageSink> sink) -> std::shared_ptr<HostCapture> {
        // The sink is moved in, and the audio, permissions and clock are passed together as one
        // brace-initialized group.
        return std::make_shared<DesktopCapture>(NativeCapture::make(std::move(sink), {audio, permissions, clock}));
    };
    // mainLoop is captured by reference, so the RunLoop must outlive this factory and every paste
    // service it builds.
    ports.makePasteService = [desktop, &mainLoop](
                                 SystemEmit emit,
                                 std::shared_ptr<TargetRegistry> registry) -> std::shared_ptr<HostPasteService> {
        // The clipboard transaction and the paste service are given the same loop.
        PasteLoop loop{mainLoop};
        auto clipboard = std::make_shared<ClipboardTransaction>(desktop->component<SimulatedPasteboard>(), loop);
        // Adapts the host's SystemEmit to the PasteEmit signature that the service expects,
        // passing every argument through unchanged.
        PasteEmit pasteEmit = [emit = std::move(emit)](const std::string& type, const nlohmann::json& payload,
                                                       const std::optional<std::string>& requestID) {
            emit(type, payload, requestID);
        };
        PasteDesktop pasteDesktop{desktop->component<SimulatedAutomation>()};
        return std::make_shared<DesktopPasteService>(std::make_shared<PasteService>(
            std::move(registry), std::move(pasteEmit), std::move(clipboard), std::move(pasteDesktop), loop));
    };
    platform.heldKeys = [keyboard] {
        std::vector<int64_t> held;
        // Scans key codes 0 through 255 in order; for example, with keys 56 and 0 held, the result
        // is [0, 56].
        for (uint16_t code = 0; code < 256; ++code) {
            if (keyboard->keyState(EventSourceState::combinedSession, code)) held.push_back(code);
        }
        return held;
    };
    return ports;
}

// Uses the same desktop components as the system ports; permissions are not part of the target
// platform.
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
