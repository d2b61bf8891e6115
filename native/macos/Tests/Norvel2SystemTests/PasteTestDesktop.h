/*
 * Wires a PasteService, its TargetRegistry, ClipboardTransaction and PasteKeystrokes onto one
 * simulated desktop driven by a PasteLoopDriver, and records each message and error the sink
 * receives as an Emitted entry. The constructor starts the owner process and an editor whose
 * focused field holds the given text, and only then builds the registry with the owner pid. All
 * components share one PasteLoop whose waits step the manual clock through driver.slice, so time
 * passes only as code under test waits or the test advances it. The query helpers filter the
 * recorded messages by paste id and the diagnostics by prefix.
 */
#pragma once

// The paste pipeline on a simulated desktop with a manual clock: an editor in front with a
// focused field, the main process and the helper, a target registry, the clipboard
// transaction and the paste service, and everything the service reports, as it reaches the wire.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ForwardingSystemSink.h"
#include "Norvel2Helper/SystemErrors.h"
#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Automation/SimulatedAutomation.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"
#include "Norvel2System/Paste/ClipboardTransaction.h"
#include "Norvel2System/Paste/PasteKeystrokes.h"
#include "Norvel2System/Paste/PasteService.h"
#include "Norvel2System/Targets/TargetRegistry.h"
#include "PasteLoopDriver.h"

namespace norvel2::test {

// One message as the sink receives it: the type name, the JSON payload and the optional request
// id.
struct Emitted {
    std::string type;
    nlohmann::json payload;
    std::optional<std::string> requestID;
};

class PasteTestDesktop {
public:
    struct App {
        pid_t pid;
        AXElement window;
        AXElement field;
    };

    // Declared first, so its clock exists before the desktop that is made from it.
    PasteLoopDriver driver;
    std::shared_ptr<SimulatedDesktop> desktop = SimulatedDesktop::make(driver.clock);
    std::shared_ptr<SimulatedApplications> applications = desktop->component<SimulatedApplications>();
    std::shared_ptr<SimulatedAccessibility> accessibility = desktop->component<SimulatedAccessibility>();
    std::shared_ptr<SimulatedKeyboard> keyboard = desktop->component<SimulatedKeyboard>();
    std::shared_ptr<SimulatedPasteboard> pasteboard = desktop->component<SimulatedPasteboard>();
    std::shared_ptr<SimulatedPermissions> permissions = desktop->component<SimulatedPermissions>();
    std::shared_ptr<SimulatedAutomation> automation = desktop->component<SimulatedAutomation>();
    // The sink below appends to it in emission order.
    std::vector<Emitted> emitted;
    // The service's sink; another service on this desktop may report through it too.
    std::shared_ptr<SystemMessageSink> sink = std::make_shared<ForwardingSystemSink>(
        [this](MessageType type, Schema payload, const std::optional<std::string>& id) {
            // The message type's raw value becomes the type string that reports() and
            // verifications() match on.
            emitted.push_back({std::string(rawValue(type)), payload.toJSON(), id});
        },
        [this](SystemErrorKind error, const std::optional<std::string>& id) {
            // Errors are recorded under type "Error", with the wire form of the error record as
            // payload.
            emitted.push_back({"Error", errorRecord(systemWireError(error)).toJSON(), id});
        });
    std::vector<std::string> diagnostics;
    // start() assigns the real pid; this field must stay declared before editor so this 0 is
    // written before start runs.
    pid_t ownerPID = 0;
    App editor;

    std::shared_ptr<TargetRegistry> registry;
    std::shared_ptr<ClipboardTransaction> clipboard;
    std::shared_ptr<PasteService> service;
    // Key strokes on the same desktop as the service's own.
    std::shared_ptr<PasteKeystrokes> keystrokes;

    // editor is built by start(), which also sets ownerPID; the registry therefore gets the real
    // owner pid.
    explicit PasteTestDesktop(const std::string& fieldText = "Hallo ") : editor(start(fieldText)) {
        registry = std::make_shared<TargetRegistry>(
            TargetPlatform{applications, accessibility, keyboard, pasteboard, driver.clock,
                           [this](std::string_view line) { diagnostics.emplace_back(line); }},
            ownerPID);
        // Each wait slice advances the manual clock by the requested length and runs what fell
        // due.
        const PasteLoop loop{driver.loop, [this](std::chrono::nanoseconds d) { driver.slice(d); }};
        clipboard = std::make_shared<ClipboardTransaction>(pasteboard, loop);
        keystrokes = std::make_shared<PasteKeystrokes>(registry, loop);
        service = std::make_shared<PasteService>(
            registry, sink, clipboard,
            PasteDesktop{automation, [this](std::string_view line) { diagnostics.emplace_back(line); }}, loop);
    }

    App start(const std::string& fieldText) {
        permissions->setAccessibilityTrusted(true);
        // The owner is a bare process with no window or field.
        ownerPID = applications->addProcess();
        return launch("Editor", "com.example.editor", fieldText);
    }

    App launch(const std::string& name, const std::string& bundle, const std::string& text = "") {
        SimulatedApplications::ApplicationSpec spec;
        spec.name = name;
        spec.bundleIdentifier = bundle;
        const pid_t pid = applications->launch(spec);
        AXElement window = accessibility->addWindow(pid, name);
        AXElement field = accessibility->addTextField(window, text);
        // Each launch focuses its new field.
        accessibility->focus(field);
        return {pid, window, field};
    }

    // "CaptureTarget" for the session with the editor in front; the handle.
    std::string capture(const std::string& sessionID = "s1") {
        auto result = registry->capture(sessionID, TargetCaptureOptions{});
        // An empty string when the capture yields no handle.
        return result.handle.value_or("");
    }

    PasteRequest request(const std::string& pasteID, const std::string& text, const std::string& handle,
                         const std::string& sessionID = "s1") {
        PasteRequest r;
        r.pasteID = pasteID;
        r.sessionID = sessionID;
        r.text = text;
        r.handle = handle;
        // Defaults to recordingTarget routing and a request id of "req-" plus the paste id.
        r.routing = contract::Routing::recordingTarget;
        r.requestID = "req-" + pasteID;
        return r;
    }

    // Reserve (as the reader thread does) and paste; false when the reservation was refused.
    bool paste(const PasteRequest& r) {
        // Mirrors the reader thread: paste runs only after a successful reserve.
        if (!service->reserve(r.pasteID, r.sessionID)) return false;
        service->paste(r);
        return true;
    }

    // The reports ("PasteOutcome" / "PasteBlocked") of one paste.
    std::vector<Emitted> reports(const std::string& pasteID) const {
        std::vector<Emitted> out;
        for (const auto& e : emitted) {
            // value() with default "" skips entries that have no pasteId, such as errors.
            if ((e.type == "PasteOutcome" || e.type == "PasteBlocked") && e.payload.value("pasteId", "") == pasteID) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::vector<Emitted> verifications(const std::string& pasteID) const {
        std::vector<Emitted> out;
        for (const auto& e : emitted) {
            if (e.type == "DictatedTextVerification" && e.payload.value("pasteId", "") == pasteID) out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> pasteAXLines() const {
        std::vector<std::string> out;
        for (const auto& line : diagnostics) {
            // rfind at position 0 tests for the prefix.
            if (line.rfind("PASTE_AX", 0) == 0) out.push_back(line);
        }
        return out;
    }
    // The user copies text in some other application.
    static constexpr pid_t kUserApp = 4711;
    void copyUserText(const std::string& text) { pasteboard->copyTextAsApplication(kUserApp, text); }
    // nullopt when the pasteboard holds no string.
    std::optional<std::string> clipboardText() const { return pasteboard->string(PasteboardType::string); }
    std::optional<pid_t> front() const {
        auto app = applications->frontmostApplication();
        // nullopt when no application is frontmost.
        return app ? std::optional<pid_t>(app->processIdentifier) : std::nullopt;
    }
};

}  // namespace norvel2::test
