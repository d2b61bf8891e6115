#pragma once

// The system helper's command line: at least three arguments, one of them exactly "--typed",
// the second the main process's id, and optionally "--test-target-pid=<pid>" (only the first
// such argument counts), which switches on test mode.

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace norvel2 {

struct SystemHelperArguments {
    pid_t owner = 0;
    std::optional<pid_t> permittedTargetPID;  // present only in test mode
};

// The diagnostic line of a refused command line: "INVALID_ARGUMENTS" or "INVALID_TEST_TARGET".
struct SystemHelperArgumentError {
    std::string line;
};

// `arguments` includes the program path.
std::variant<SystemHelperArguments, SystemHelperArgumentError> parseSystemHelperArguments(
    const std::vector<std::string>& arguments);

}  // namespace norvel2
