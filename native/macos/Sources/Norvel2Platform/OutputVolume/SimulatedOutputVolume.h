#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "Norvel2Platform/Automation/Automation.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

namespace norvel2 {

// The system's output volume on the simulated desktop. There is no interface of its own: the
// system reads and sets the volume with two automation scripts that address no application,
// and the simulated automation hands such scripts here. The read script ("get volume
// settings") answers "<volume>|<true|false>"; "set volume output volume <n> output muted
// <true|false>" changes the volume and answers nothing. Starts at 50, not muted.
class SimulatedOutputVolume final : public SimulatedDesktop::Component {
public:
    explicit SimulatedOutputVolume(SimulatedDesktop& desktop);

    // The answer to a volume script, or none when `source` is not one. Takes the latency on the
    // desktop's clock first (without the lock).
    std::optional<AutomationResult> answer(const std::string& source);

    // --- Scripting ---

    void set(int volume, bool muted);
    int volume() const;
    bool muted() const;
    // Every later volume script takes this long; one longer than the caller's time limit hangs
    // as a stuck script would.
    void setLatency(std::chrono::nanoseconds latency);
    // Later scripts fail as a failing tool would (the script ran, with an error).
    void setFailing(bool failing);
    int scriptsRun() const;

private:
    SimulatedDesktop& desktop_;
    int volume_ = 50;
    bool muted_ = false;
    bool failing_ = false;
    std::chrono::nanoseconds latency_{0};
    int scriptsRun_ = 0;
};

}  // namespace norvel2
