#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Norvel2Platform/Automation/Automation.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

namespace norvel2 {

// Automation scripts on the simulated desktop. A script goes to the application
// it names
// ("tell application id \"...\"" or "tell application \"Name\"", the first such
// line); that application answers through the handler a test (or another
// simulated concept) installed under its bundle id (or under its name, for
// scripts that address it by name). Each application has its own Automation
// permission, undecided at first: the first script to it, or
// `determinePermission` with `askUser`, shows the prompt and gets the answer
// scripted for it. A script's latency passes on the desktop's clock; a latency
// beyond the script's own timeout ("with timeout of N seconds", else 120 s)
// ends it with errAETimeout once the timeout has passed. System Events
// ("com.apple.systemevents") is built in: it answers the scripted paste by
// typing Command-V into the front application when that is the process the
// script names. The output-volume scripts, which address no application, go to
// SimulatedOutputVolume.
class SimulatedAutomation final : public Automation, public SimulatedDesktop::Component {
public:
    static constexpr const char* systemEventsBundleID = "com.apple.systemevents";

    explicit SimulatedAutomation(SimulatedDesktop& desktop);

    AutomationResult run(const std::string& source) override;
    int determinePermission(const std::string& bundleIdentifier, bool askUser) override;

    // --- Scripting ---

    enum class Permission { undecided, granted, denied };
    using ScriptHandler = std::function<AutomationResult(const std::string& source)>;

    void setPermission(const std::string& bundleIdentifier, Permission permission);
    Permission permission(const std::string& bundleIdentifier) const;
    // What the user answers when the prompt for that application shows (default:
    // deny), and how long the answer takes on the desktop's clock.
    void setPromptAnswer(const std::string& bundleIdentifier, bool allow,
                         std::chrono::nanoseconds delay = std::chrono::nanoseconds(0));
    // The application answers scripts with `handler` (called without the
    // desktop's lock, on the caller's thread); an empty handler makes it
    // unreachable again.
    void setHandler(const std::string& bundleIdentifier, ScriptHandler handler);
    // Every script to that application takes this long.
    void setLatency(const std::string& bundleIdentifier, std::chrono::nanoseconds latency);
    // The sources run so far, in order (also those that failed).
    std::vector<std::string> scripts() const;
    int promptsShown(const std::string& bundleIdentifier) const;

private:
    struct Application {
        Permission permission = Permission::undecided;
        bool promptAllows = false;
        std::chrono::nanoseconds promptDelay{0};
        std::chrono::nanoseconds latency{0};
        ScriptHandler handler;
        int prompts = 0;
    };

    // Resolves an undecided permission through the prompt; answers the decided
    // permission.
    Permission decide(const std::string& bundleIdentifier, bool askUser);
    AutomationResult systemEvents(const std::string& source);

    SimulatedDesktop& desktop_;
    std::map<std::string, Application> applications_;
    std::vector<std::string> scripts_;
};

}  // namespace norvel2
