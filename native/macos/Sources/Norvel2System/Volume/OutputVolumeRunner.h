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

// Runs volume scripts one at a time under a time limit. The limit counts the time this process
// runs on the runner's clock (a RunningTimeBound), so a helper that was stopped and continued
// does not take its script for stuck. A script that overruns is terminated and tracked as stuck
// until its process has really ended; meanwhile no other script starts, so scripts never pile
// up behind one that hangs. A write refused meanwhile is kept (only the newest) and replayed by
// the first resume() that finds the stuck script gone.
// No lock: every call must come from one serial queue (the host's volume queue).
class OutputVolumeRunner {
public:
    // Starts a script; the handle's waitUntil follows `clock`, the runner's.
    using Launch = std::function<OutputVolumeScript(const std::string& script, const std::shared_ptr<Clock>& clock)>;
    using Report = std::function<void(const std::string& line)>;

    // `timeout` in seconds; `launch` may throw (its error is passed on). `clock` is what the
    // limit counts on and gives the stuck script's age.
    OutputVolumeRunner(double timeout, Report report, Launch launch, std::shared_ptr<Clock> clock = systemClock());

    // The runner the helper uses: two seconds, the stuck line to standard error.
    static std::shared_ptr<OutputVolumeRunner> standard(Launch launch);

    // Runs `script` and returns its output, unless a timed-out script still runs: then a
    // `replay` script is kept for later and "OUTPUT_VOLUME_UNAVAILABLE" is thrown.
    std::string run(const std::string& script, bool replay);

    // True when no timed-out script still runs; replays a kept write on the way.
    bool resume();

    // A write waits for replay.
    bool waiting() const { return refusedWrite_.has_value(); }

    // Runs each script through the platform's automation instead of a tool process (the
    // simulated desktop answers them on this OS). The script runs on a thread of its own so the
    // time limit holds; it cannot be terminated, so one that overruns stays stuck until it
    // ends. Its handle has no pid.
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
    std::optional<Stuck> stuck_;
    std::optional<std::string> refusedWrite_;
};

}  // namespace norvel2
