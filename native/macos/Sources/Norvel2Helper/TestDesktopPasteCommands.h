#pragma once

// The test desktop control's commands that stage clipboard and paste situations, one line each;
// their list is in TestDesktopControl.h.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Norvel2Helper/TestDesktopFields.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

namespace norvel2 {

// None when `command` is not one of these; throws std::exception for bad fields.
std::optional<nlohmann::json> runPasteControlCommand(SimulatedDesktop& desktop, TestDesktopFields& fields,
                                                     const std::string& command, const nlohmann::json& request);

// Starts an application from {"name", "bundleId"?, "pid"?, "front"?, "fields"?, "focus"?} (the
// fields as for "addFields", in a window of their own); answers its pid and its fields.
struct StagedApplication {
    pid_t pid = 0;
    std::vector<AXElement> fields;
};
StagedApplication stageApplication(SimulatedDesktop& desktop, const nlohmann::json& spec);

}  // namespace norvel2
