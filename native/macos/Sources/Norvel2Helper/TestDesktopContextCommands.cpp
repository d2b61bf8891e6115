/*
 * Runs the control commands for output volume, browsers, automation, name tagging, windows, the
 * screen and applications by calling the matching simulated desktop component. Any other command
 * name yields nullopt, so the caller can try its next command table. Missing or mistyped fields
 * make at() or get() throw, and the control answers that as a failed command. Every answer is a
 * JSON object that the caller completes.
 */
#include "Norvel2Helper/TestDesktopContextCommands.h"

#include <chrono>

#include "Norvel2Helper/TestControlNumbers.h"

#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Automation/SimulatedAutomation.h"
#include "Norvel2Platform/Browsers/SimulatedBrowsers.h"
#include "Norvel2Platform/NameTagging/SimulatedNameTagger.h"
#include "Norvel2Platform/OutputVolume/SimulatedOutputVolume.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"
#include "Norvel2Platform/Screen/SimulatedScreen.h"

namespace norvel2 {

using json = nlohmann::json;

std::optional<json> runContextControlCommand(SimulatedDesktop& desktop, const std::string& command,
                                             const json& request) {
    if (command == "outputVolume") {
        auto& volume = desktop.componentRef<SimulatedOutputVolume>();
        // Volume and mute are set in one call, and whichever is absent keeps its current value.
        // For example, {"muted":true} mutes without changing the level.
        if (request.contains("volume") || request.contains("muted")) {
            volume.set(request.value("volume", volume.volume()), request.value("muted", volume.muted()));
        }
        if (request.contains("latencyMs")) {
            volume.setLatency(controlLatency(request, "latencyMs"));
        }
        if (request.contains("failing")) volume.setFailing(request["failing"].get<bool>());
        // The answer reflects the state after every change made by this request, together with how
        // many scripts the volume has run.
        return json{{"volume", volume.volume()}, {"muted", volume.muted()}, {"scriptsRun", volume.scriptsRun()}};
    }
    if (command == "openBrowser") {
        // A page is opened only when "url" is given; "text" then defaults to empty. The window
        // comes to the front unless "front" is false.
        std::optional<SimulatedBrowsers::Page> page;
        if (request.contains("url")) {
            page = SimulatedBrowsers::Page{request["url"].get<std::string>(), request.value("text", std::string())};
        }
        auto browser = desktop.componentRef<SimulatedBrowsers>().open(request.at("bundleId").get<std::string>(),
                                                                      request.at("name").get<std::string>(), page,
                                                                      request.value("front", true));
        return json{{"pid", browser.pid}};
    }
    if (command == "automationPrompt") {
        desktop.componentRef<SimulatedAutomation>().setPromptAnswer(request.at("bundleId").get<std::string>(),
                                                                    request.at("allow").get<bool>());
        return json::object();
    }
    if (command == "automationLatency") {
        desktop.componentRef<SimulatedAutomation>().setLatency(request.at("bundleId").get<std::string>(),
                                                               controlLatency(request, "ms"));
        return json::object();
    }
    if (command == "nameTagger") {
        auto& tagger = desktop.componentRef<SimulatedNameTagger>();
        if (request.contains("names")) {
            // Each element must be a JSON string, or get() throws. Every name is taught with the
            // personalName tag.
            for (const auto& name : request["names"]) tagger.teach(name.get<std::string>(), NameTag::personalName);
        }
        if (request.contains("tokenLatencyMs")) {
            tagger.setTokenLatency(controlLatency(request, "tokenLatencyMs"));
        }
        return json::object();
    }
    if (command == "showWindow") {
        SimulatedScreen::Window window;
        // The ranges keep the casts exact: pid at most INT32_MAX fits pid_t, and number at most
        // UINT32_MAX fits uint32_t.
        window.ownerPID = static_cast<pid_t>(controlInteger(request, "pid", 0, INT32_MAX));
        window.number = static_cast<uint32_t>(controlInteger(request, "number", 0, UINT32_MAX));
        if (request.contains("lines")) window.recognizedLines = request["lines"].get<std::vector<std::string>>();
        desktop.componentRef<SimulatedScreen>().showWindow(std::move(window));
        return json::object();
    }
    if (command == "screen") {
        auto& screen = desktop.componentRef<SimulatedScreen>();
        if (request.contains("allowed")) {
            // "allowed" changes the grant in SimulatedPermissions rather than anything on the
            // screen component itself.
            desktop.componentRef<SimulatedPermissions>().setScreenCaptureAllowed(request["allowed"].get<bool>());
        }
        if (request.contains("hold")) screen.holdCompletions(request["hold"].get<bool>());
        if (request.contains("recognitionLatencyMs")) {
            screen.setRecognitionLatency(controlLatency(request, "recognitionLatencyMs"));
        }
        // Release comes after "hold" is applied. So {"hold":false,"release":true} first stops
        // holding new completions and then lets go of those already held.
        if (request.value("release", false)) screen.releaseHeld();
        return json::object();
    }
    if (command == "bringToFront") {
        desktop.componentRef<SimulatedApplications>().bringToFront(
            static_cast<pid_t>(controlInteger(request, "pid", 0, INT32_MAX)));
        return json::object();
    }
    if (command == "quitApplication") {
        desktop.componentRef<SimulatedApplications>().quit(
            static_cast<pid_t>(controlInteger(request, "pid", 0, INT32_MAX)));
        return json::object();
    }
    // Nullopt means the command belongs to another table, not that it failed.
    return std::nullopt;
}

}  // namespace norvel2
