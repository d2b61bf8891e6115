#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Norvel2Platform/Automation/Automation.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2System/Volume/OutputVolumeScript.h"

namespace norvel2 {

// Runs volume scripts one at a time under a time limit. A script that overruns is terminated
// and tracked as stuck until its process has really ended; meanwhile no other script starts, so
// scripts never pile up behind one that hangs. A write refused meanwhile is kept (only the
// newest) and replayed by the first resume() that finds the stuck script gone.
// No lock: every call must come from one serial queue (the host's volume queue).
class OutputVolumeRunner {
public:
    using Launch = std::function<OutputVolumeScript(const std::string& script)>;
    using Report = std::function<void(const std::string& line)>;
    using Sleep = std::function<void(std::chrono::nanoseconds)>;

    // `timeout` in seconds; `launch` may throw (its error is passed on). `clock` gives the
    // uptime for deadlines and the stuck script's age; `sleep` waits between two looks at a
    // running script (a real sleep unless a test moves a manual clock instead).
    OutputVolumeRunner(double timeout, Report report, Launch launch, std::shared_ptr<Clock> clock = systemClock(),
                       Sleep sleep = {});

    // The runner the helper uses: two seconds, the stuck line to standard error.
    static std::shared_ptr<OutputVolumeRunner> standard(Launch launch);

    // Runs `script` and returns its output, unless a timed-out script still runs: then a
    // `replay` script is kept for later and "OUTPUT_VOLUME_UNAVAILABLE" is thrown.
    std::string run(const std::string& script, bool replay);

    // True when no timed-out script still runs; replays a kept write on the way.
    bool resume();

    // A write waits for replay.
    bool waiting() const { return refusedWrite_.has_value(); }

    // Starts /usr/bin/osascript -e <script>.
    static OutputVolumeScript osascript(const std::string& script);
    // Starts `executable` -e <script> with the launcher; osascript() and test stand-ins use it.
    static OutputVolumeScript launchTool(const std::string& executable, const std::string& script);
    // Runs each script through the platform's automation instead of a tool process (the
    // simulated desktop answers them on this OS). The script runs on a thread of its own so the
    // time limit holds; it cannot be terminated, so one that overruns stays stuck until it
    // ends. Its handle's pid is 0.
    static Launch throughAutomation(std::shared_ptr<Automation> automation);

private:
    struct Stuck {
        OutputVolumeScript script;
        uint64_t since;  // uptime just before the launch, nanoseconds
        bool reported = false;
    };

    std::string execute(const std::string& script);

    uint64_t timeout_;  // nanoseconds
    Report report_;
    Launch launch_;
    std::shared_ptr<Clock> clock_;
    Sleep sleep_;
    std::optional<Stuck> stuck_;
    std::optional<std::string> refusedWrite_;
};

}  // namespace norvel2
