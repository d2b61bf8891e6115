#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace norvel2 {

// The handle of one started volume script.
struct OutputVolumeScript {
    std::optional<pid_t> pid;         // none where no process of its own runs the script
    std::function<bool()> isRunning;  // true until the process has really ended
    // Waits until the script has ended or `deadline` (uptime nanoseconds on the clock the
    // runner launched it with) has come; true when it has ended.
    std::function<bool(uint64_t deadline)> waitUntil;
    std::function<void()> terminate;  // asks it to end; it may not
    // Waits for the end; the output with white space trimmed at both ends, or throws
    // OutputVolumeError "OUTPUT_VOLUME_UNAVAILABLE" (non-zero status, output not UTF-8).
    std::function<std::string()> output;
};

}  // namespace norvel2
