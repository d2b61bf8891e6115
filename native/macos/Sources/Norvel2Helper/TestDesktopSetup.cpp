#include "Norvel2Helper/TestDesktopSetup.h"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Norvel2Helper/TestDesktopPasteCommands.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"

namespace norvel2 {

namespace {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::string setupFailure(const char* variable, const std::exception& error) {
    std::string why = error.what();
    for (char& c : why) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return std::string("TEST_DESKTOP_SETUP_FAILED:") + variable + ":" + why;
}

void stageApplications(SimulatedDesktop& desktop, const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::invalid_argument("cannot read " + path);
    const auto list = nlohmann::json::parse(file);
    if (!list.is_array()) throw std::invalid_argument("not a list of applications");
    for (const auto& application : list) stageApplication(desktop, application);
}

}  // namespace

std::optional<std::string> prepareTestDesktop(SimulatedDesktop& desktop) {
    desktop.componentRef<SimulatedPasteboard>().setKeepsProvidedData(true);
    if (auto path = environmentValue(testDesktopApplicationsVariable)) {
        try {
            stageApplications(desktop, *path);
        } catch (const std::exception& error) {
            return setupFailure(testDesktopApplicationsVariable, error);
        }
    }
    if (auto path = environmentValue(testPasteboardRecordVariable)) {
        try {
            desktop.componentRef<SimulatedPasteboard>().recordChangesTo(*path);
        } catch (const std::exception& error) {
            return setupFailure(testPasteboardRecordVariable, error);
        }
    }
    return std::nullopt;
}

}  // namespace norvel2
