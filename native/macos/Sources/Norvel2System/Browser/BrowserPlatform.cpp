/*
 * Builds the tool runner the helper puts into BrowserPlatform: each call starts the tool as a
 * child process with the given arguments and waits for it up to `limit`.
 */
#include "Norvel2System/Browser/BrowserPlatform.h"

#include "Norvel2Platform/Process/ChildProcess.h"

namespace norvel2 {

BrowserPlatform::ToolRunner childProcessToolRunner(std::chrono::nanoseconds limit) {
    return [limit](const std::string& tool, const std::vector<std::string>& arguments) -> std::optional<int> {
        ChildProcessOptions options;
        options.executable = tool;
        options.arguments = arguments;
        options.outputLimit = 4096;  // the tool's output is not read
        try {
            const auto outcome = runChildProcess(options, limit);
            // A timeout or a start error both give none, which the preference code treats as
            // failure; otherwise the exit status is returned.
            if (outcome.timedOut) return std::nullopt;
            return outcome.exitStatus;
        } catch (const ChildProcessError&) {
            return std::nullopt;
        }
    };
}

}  // namespace norvel2
