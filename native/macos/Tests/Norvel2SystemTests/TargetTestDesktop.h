/*
 * Builds a simulated desktop on a manual clock and hands its applications, accessibility, keyboard
 * and pasteboard components to the code under test as one TargetPlatform. The member initializers
 * run in declaration order, so manualClock and desktop must stay above every member that
 * dereferences desktop. Tests call launch to bring a named application forward with a focused text
 * field, and copy to put plain text on the pasteboard, before exercising the platform from
 * platform().
 */
#pragma once

// A simulated desktop with one application in front whose focused field tests script, on a
// manual clock, and the target platform over it.

#include <memory>
#include <string>
#include <vector>

#include "LatenciesPassAtOnce.h"
#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"
#include "Norvel2System/Targets/TargetPlatform.h"

namespace norvel2 {

struct TargetTestDesktop {
    TargetTestDesktop() : TargetTestDesktop(std::make_shared<ManualClock>()) {}
    explicit TargetTestDesktop(std::shared_ptr<ManualClock> clock)
        : manualClock(std::move(clock)), desktop(SimulatedDesktop::make(manualClock)) {}

    std::shared_ptr<ManualClock> manualClock;
    std::shared_ptr<SimulatedDesktop> desktop;
    // Dereferences desktop, so this member only works because desktop is declared, and thus built,
    // before it.
    test::LatenciesPassAtOnce latencies{*desktop, manualClock};
    std::shared_ptr<SimulatedApplications> applications = desktop->component<SimulatedApplications>();
    std::shared_ptr<SimulatedAccessibility> accessibility = desktop->component<SimulatedAccessibility>();
    std::shared_ptr<SimulatedKeyboard> keyboard = desktop->component<SimulatedKeyboard>();
    std::shared_ptr<SimulatedPasteboard> pasteboard = desktop->component<SimulatedPasteboard>();
    std::shared_ptr<SimulatedPermissions> permissions = desktop->component<SimulatedPermissions>();
    // Held by shared pointer so every platform built from this desktop appends to the same vector.
    std::shared_ptr<std::vector<std::string>> diagnostics = std::make_shared<std::vector<std::string>>();

    TargetPlatform platform() const {
        // The lambda captures this copy of the pointer, not this, so lines can still be logged
        // after the TargetTestDesktop is destroyed.
        auto lines = diagnostics;
        return TargetPlatform{applications,     accessibility,
                              keyboard,         pasteboard,
                              desktop->clock(), [lines](std::string_view line) { lines->emplace_back(line); }};
    }
    ManualClock& clock() const { return *manualClock; }

    // An application in front with a window and a focused text field holding `text`.
    struct App {
        pid_t pid;
        AXElement window;
        AXElement field;
    };
    App launch(const std::string& name = "Notizen", const std::string& text = "",
               std::optional<std::string> bundle = std::string("com.example.notes"),
               const std::string& title = "Entwurf") {
        SimulatedApplications::ApplicationSpec spec;
        spec.name = name;
        // Passing std::nullopt launches an application with no bundle identifier.
        spec.bundleIdentifier = std::move(bundle);
        const pid_t pid = applications->launch(spec);
        AXElement window = accessibility->addWindow(pid, title);
        AXElement field = accessibility->addTextField(window, text);
        // Focusing after the field is added makes it the element the platform's reads and
        // keystrokes reach.
        accessibility->focus(field);
        return {pid, window, field};
    }

    // Our own process writes plain text, as "CopyText" would.
    void copy(const std::string& text) {
        pasteboard->clearContents();
        pasteboard->setString(text, PasteboardType::string);
    }
};

}  // namespace norvel2
