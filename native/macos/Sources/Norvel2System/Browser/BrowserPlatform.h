#pragma once

// The desktop interfaces, clock, queue and preference tool the browser readers use; the
// helper fills it from its desktop, tests from a simulated one on a manual clock.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvel2 {

class Accessibility;
class Applications;
class Automation;
class Clock;
class Keyboard;
class Preferences;
class SerialQueue;

struct BrowserPlatform {
    // Runs the preference tool with an argument vector (never a shell) and waits for it; its
    // exit status, or none when it could not be started or did not end within its time limit.
    using ToolRunner =
        std::function<std::optional<int>(const std::string& tool, const std::vector<std::string>& arguments)>;

    std::shared_ptr<Applications> applications;
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<Keyboard> keyboard;
    std::shared_ptr<Automation> automation;
    std::shared_ptr<Preferences> preferences;
    std::shared_ptr<Clock> clock;
    // Every automation script sent to a browser runs here, one at a time.
    std::shared_ptr<SerialQueue> scriptQueue;
    ToolRunner runTool;
    std::string preferenceTool = "/usr/bin/defaults";
};

}  // namespace norvel2
