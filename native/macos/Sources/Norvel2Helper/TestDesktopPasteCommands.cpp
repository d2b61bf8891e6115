/*
 * Stages clipboard, secure-input, accessibility-trust and text-field situations on the simulated
 * desktop for the test control, and starts applications for set-up. runPasteControlCommand matches
 * the command name and answers a JSON object, or nothing for a name it does not handle. Fields it
 * makes or finds get client numbers from TestDesktopFields, and later "secureField" and
 * "busyField" requests resolve them again. addFieldsWindow is shared by "addFields" and
 * stageApplication, so a window of fields is built the same way in both paths.
 */
#include "Norvel2Helper/TestDesktopPasteCommands.h"

#include <chrono>
#include <limits>
#include <stdexcept>

#include "Norvel2Helper/TestControlNumbers.h"
#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"

namespace norvel2 {

using json = nlohmann::json;

namespace {

// The bounds passed to controlInteger are 1 to pid_t's largest value, so zero and negative pids
// are not taken as pids.
pid_t stagingPid(const json& request, const char* name = "pid") {
    return static_cast<pid_t>(controlInteger(request, name, 1, std::numeric_limits<pid_t>::max()));
}

// Who reads or writes as "another application" when the request names no pid.
constexpr pid_t anotherProcess = 1;

// The spec must hold a non-empty "fields" array. One window is made for the pid, one text field
// per entry in list order (the Tab order), and the field at index "focus" is focused. The elements
// are returned in that order.
std::vector<AXElement> addFieldsWindow(SimulatedDesktop& desktop, pid_t pid, const json& spec) {
    auto& accessibility = desktop.componentRef<SimulatedAccessibility>();
    const auto& list = spec.at("fields");
    // Each field: {"text"?, "secure"?, "ignoresWrites"?}.
    if (!list.is_array() || list.empty()) throw std::invalid_argument("fields must be a non-empty list");
    // The emptiness check above must come first: with no fields the upper bound would be -1. With
    // three fields "focus" may be 0 to 2, and it defaults to 0.
    const auto focus = static_cast<size_t>(
        optionalControlInteger(spec, "focus", 0, static_cast<int64_t>(list.size()) - 1).value_or(0));
    auto window = accessibility.addWindow(pid, spec.value("title", std::string("Dokument")));
    std::vector<AXElement> made;
    for (const auto& field : list) {
        std::optional<std::string> subrole;
        // Only "secure": true gives the field a subrole (the password-field one); otherwise it is
        // made with none.
        if (field.value("secure", false)) subrole = ax::secureTextField;
        made.push_back(accessibility.addTextField(window, field.value("text", std::string()), subrole));
        if (field.value("ignoresWrites", false)) accessibility.setIgnoresWrites(made.back(), true);
    }
    // Cannot throw here, since `focus` was already bounded by the list's size.
    accessibility.focus(made.at(focus));
    return made;
}

// Each element gets a fresh number in the same order, so the answer's list lines up with the
// fields' Tab order.
json fieldNumbers(TestDesktopFields& fields, const std::vector<AXElement>& made) {
    json numbers = json::array();
    for (const auto& field : made) numbers.push_back(fields.add(field));
    return numbers;
}

}  // namespace

// "front" defaults to true. Fields are made only when "fields" is present, and they are returned
// as elements without client numbers.
StagedApplication stageApplication(SimulatedDesktop& desktop, const json& spec) {
    SimulatedApplications::ApplicationSpec application;
    application.name = spec.at("name").get<std::string>();
    if (spec.contains("bundleId")) application.bundleIdentifier = spec["bundleId"].get<std::string>();
    if (spec.contains("pid")) application.pid = stagingPid(spec);
    application.front = spec.value("front", true);
    StagedApplication staged;
    staged.pid = desktop.componentRef<SimulatedApplications>().launch(application);
    if (spec.contains("fields")) staged.fields = addFieldsWindow(desktop, staged.pid, spec);
    return staged;
}

std::optional<json> runPasteControlCommand(SimulatedDesktop& desktop, TestDesktopFields& fields,
                                           const std::string& command, const json& request) {
    auto& pasteboard = desktop.componentRef<SimulatedPasteboard>();
    // The writer is the given pid, else the frontmost application's, else pid 1 when nothing is in
    // front.
    if (command == "pasteboardWrite") {
        pid_t writer = anotherProcess;
        if (request.contains("pid")) {
            writer = stagingPid(request);
        } else if (auto front = desktop.componentRef<SimulatedApplications>().frontmostApplication()) {
            writer = front->processIdentifier;
        }
        return json{{"changeCount", pasteboard.copyTextAsApplication(writer, request.at("text").get<std::string>())}};
    }
    if (command == "clipboardManager") {
        // Reads as another process would, so a lazily provided item is asked as a paste asks it.
        const pid_t reader = request.contains("pid") ? stagingPid(request) : anotherProcess;
        const std::string reads = request.at("reads").get<std::string>();
        json answer = json::object();
        // "text" is set only when the read returns a value, so an unreadable pasteboard answers
        // {}.
        if (reads == "now") {
            if (auto text = pasteboard.readStringAsApplication(reader)) answer["text"] = *text;
        } else if (reads == "nextChange" || reads == "everyChange") {
            // The second argument is true only for "nextChange", so that reader answers a single
            // change while "everyChange" keeps reading.
            pasteboard.readChanges(reader, reads == "nextChange");
        } else if (reads == "never") {
            // Passing no reader stops whichever change reader was set.
            pasteboard.readChanges(std::nullopt);
        } else {
            throw std::invalid_argument("reads must be now, nextChange, everyChange or never");
        }
        return answer;
    }
    if (command == "pasteboardRefusesWrites") {
        pasteboard.setRefusesWrites(request.at("refuses").get<bool>());
        return json::object();
    }
    if (command == "accessibilityTrust") {
        desktop.componentRef<SimulatedPermissions>().setAccessibilityTrusted(request.at("trusted").get<bool>());
        return json::object();
    }
    // Turning it off clears any holder. Turning it on takes at most one of "holderPid" and
    // "holder"; the named holder is launched with the final false, out of front.
    if (command == "secureInput") {
        auto& keyboard = desktop.componentRef<SimulatedKeyboard>();
        if (!request.at("on").get<bool>()) {
            keyboard.setSecureInput(std::nullopt);
            return json::object();
        }
        std::optional<pid_t> holder;
        if (request.contains("holderPid")) holder = stagingPid(request, "holderPid");
        if (request.contains("holder")) {
            if (holder) throw std::invalid_argument("holder and holderPid exclude each other");
            holder = desktop.componentRef<SimulatedApplications>().launch(request["holder"].get<std::string>(),
                                                                          std::nullopt, false);
        }
        // With no holder the answer carries no "holderPid".
        if (!holder) {
            keyboard.setSecureInputWithoutHolder();
            return json::object();
        }
        keyboard.setSecureInput(holder);
        return json{{"holderPid", *holder}};
    }
    if (command == "addFields") {
        return json{{"fields", fieldNumbers(fields, addFieldsWindow(desktop, stagingPid(request), request))}};
    }
    if (command == "focusedField") {
        json answer = json::object();
        // Each call adds a new number, even for an element already numbered, so asking twice
        // yields two numbers for the same field.
        if (auto focused = desktop.componentRef<SimulatedAccessibility>().focusedElement(stagingPid(request))) {
            answer["field"] = fields.add(*focused);
        }
        return answer;
    }
    if (command == "secureField") {
        auto& accessibility = desktop.componentRef<SimulatedAccessibility>();
        // Numbers are handed out from 1, so 0 passes the range but fails in fields.at with "no
        // such field".
        const auto field = fields.at(controlInteger(request, "field", 0, INT64_MAX));
        if (request.value("afterTextChange", false)) {
            accessibility.setAttributeWhenTextChanges(field, ax::subrole, std::string(ax::secureTextField));
        } else {
            accessibility.setAttribute(field, ax::subrole, std::string(ax::secureTextField));
        }
        return json::object();
    }
    if (command == "busyField") {
        auto& accessibility = desktop.componentRef<SimulatedAccessibility>();
        const auto field = fields.at(controlInteger(request, "field", 0, INT64_MAX));
        // "busy": false clears the state and ignores "ms" and "afterTextChange".
        if (!request.value("busy", true)) {
            accessibility.clearBusy(field);
            return json::object();
        }
        SimulatedAccessibility::Busy busy;
        // Without "ms" no duration is set on `busy`.
        if (request.contains("ms")) busy.duration = controlLatency(request, "ms");
        busy.fromTextChange = request.value("afterTextChange", false);
        accessibility.setBusy(field, busy);
        return json::object();
    }
    // Not a paste command: the caller tries its other command sets.
    return std::nullopt;
}

}  // namespace norvel2
