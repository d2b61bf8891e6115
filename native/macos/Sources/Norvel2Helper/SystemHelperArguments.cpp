/*
 * Turns the helper's argv into the owner's process id and an optional test-target id, or into a
 * refusal whose line names the problem. A bad owner gives "INVALID_ARGUMENTS", and a bad test
 * target gives "INVALID_TEST_TARGET".
 */
#include "Norvel2Helper/SystemHelperArguments.h"

#include <algorithm>
#include <string_view>

#include "Norvel2Host/DecimalArguments.h"

namespace norvel2 {

std::variant<SystemHelperArguments, SystemHelperArgumentError> parseSystemHelperArguments(
    const std::vector<std::string>& arguments) {
    const SystemHelperArgumentError invalidArguments{"INVALID_ARGUMENTS"};
    if (arguments.size() < 4 || std::find(arguments.begin(), arguments.end(), "--typed") == arguments.end()) {
        return invalidArguments;
    }
    // Index 2 is the second argument after the program path. For example, {"helper", "--typed",
    // "4321", "x"} gives owner 4321.
    const auto owner = parseProcessID(arguments[2]);
    if (!owner) return invalidArguments;

    SystemHelperArguments parsed{*owner, std::nullopt};
    constexpr std::string_view targetPrefix = "--test-target-pid=";
    // find_if stops at the first match. A malformed first "--test-target-pid=" refuses the command
    // line even when a later one is well formed.
    const auto target = std::find_if(arguments.begin(), arguments.end(), [&](const std::string& argument) {
        return std::string_view(argument).starts_with(targetPrefix);
    });
    if (target != arguments.end()) {
        const auto pid = parseProcessID(std::string_view(*target).substr(targetPrefix.size()));
        if (!pid) return SystemHelperArgumentError{"INVALID_TEST_TARGET"};
        parsed.permittedTargetPID = *pid;
    }
    return parsed;
}

}  // namespace norvel2
