#pragma once

// The preference domains of the simulated desktop, and the preference tool that changes
// them: `runTool` takes the argument vector the system's tool takes ("write" domain key
// "-bool" "true", "delete" domain key) and answers its exit status.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Preferences/Preferences.h"

namespace norvel2 {

class SimulatedPreferences final : public Preferences, public SimulatedDesktop::Component {
public:
    explicit SimulatedPreferences(SimulatedDesktop& desktop);

    bool domainExists(const std::string& domain) const override;
    std::optional<bool> boolValue(const std::string& domain, const std::string& key) const override;

    // The preference tool: applies the arguments and returns the exit status (1 for arguments
    // it does not understand, or a status a test forced); none when it "hangs" past `limit`.
    std::optional<int> runTool(const std::vector<std::string>& arguments,
                               std::chrono::nanoseconds limit = std::chrono::seconds(10));

    // --- Scripting ---
    void setBool(const std::string& domain, const std::string& key, bool value);
    void removeKey(const std::string& domain, const std::string& key);
    void removeDomain(const std::string& domain);
    // The tool's next runs change what they are asked to and then exit with `status`
    // (none: they hang until the limit, changing nothing).
    void forceToolStatus(std::optional<std::optional<int>> status);
    // The argument vectors the tool ran with, in order.
    std::vector<std::vector<std::string>> toolRuns() const;

private:
    SimulatedDesktop& desktop_;
    std::map<std::string, std::map<std::string, bool>> domains_;
    std::optional<std::optional<int>> forcedStatus_;
    std::vector<std::vector<std::string>> runs_;
};

}  // namespace norvel2
