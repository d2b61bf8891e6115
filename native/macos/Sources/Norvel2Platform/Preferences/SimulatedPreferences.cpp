/*
 * Simulates other applications' preference domains as a map from domain to key-to-bool map under
 * the desktop mutex. runTool plays the system's defaults tool: it records and logs each argument
 * vector, then either hangs or applies a write or delete and returns an exit status.
 */
#include "Norvel2Platform/Preferences/SimulatedPreferences.h"

namespace norvel2 {

SimulatedPreferences::SimulatedPreferences(SimulatedDesktop& desktop) : desktop_(desktop) {}

bool SimulatedPreferences::domainExists(const std::string& domain) const {
    std::lock_guard lock(desktop_.mutex());
    return domains_.contains(domain);
}

std::optional<bool> SimulatedPreferences::boolValue(const std::string& domain, const std::string& key) const {
    std::lock_guard lock(desktop_.mutex());
    const auto found = domains_.find(domain);
    if (found == domains_.end()) return std::nullopt;
    const auto value = found->second.find(key);
    if (value == found->second.end()) return std::nullopt;
    return value->second;
}

// The lock is held twice, once to record the run and snapshot the forced status and once to apply
// the change. Logging and elapse happen without it.
std::optional<int> SimulatedPreferences::runTool(const std::vector<std::string>& arguments,
                                                 std::chrono::nanoseconds limit) {
    std::optional<std::optional<int>> forced;
    {
        std::lock_guard lock(desktop_.mutex());
        runs_.push_back(arguments);
        forced = forcedStatus_;
    }
    std::string line = "defaults";
    for (const auto& argument : arguments) line += " " + argument;
    desktop_.log("preferences", line);
    // A forced empty inner optional means a hang: the full limit elapses, nothing changes, and
    // none is returned.
    if (forced && !*forced) {
        desktop_.elapse(limit);
        return std::nullopt;
    }
    int status = 1;
    {
        std::lock_guard lock(desktop_.mutex());
        // Only exact shapes are understood, e.g. {"write","d","k","-bool","true"} sets k to true
        // with status 0, while "-bool","yes" leaves status 1.
        if (arguments.size() == 5 && arguments[0] == "write" && arguments[3] == "-bool" &&
            (arguments[4] == "true" || arguments[4] == "false")) {
            domains_[arguments[1]][arguments[2]] = arguments[4] == "true";
            status = 0;
        } else if (arguments.size() == 3 && arguments[0] == "delete") {
            const auto domain = domains_.find(arguments[1]);
            if (domain != domains_.end() && domain->second.erase(arguments[2]) == 1) status = 0;
        }
    }
    // A forced status replaces the computed one, but a valid write or delete has still been
    // applied.
    return forced ? **forced : status;
}

void SimulatedPreferences::setBool(const std::string& domain, const std::string& key, bool value) {
    std::lock_guard lock(desktop_.mutex());
    domains_[domain][key] = value;
}

void SimulatedPreferences::removeKey(const std::string& domain, const std::string& key) {
    std::lock_guard lock(desktop_.mutex());
    if (auto found = domains_.find(domain); found != domains_.end()) found->second.erase(key);
}

// Unlike removeKey, this makes domainExists answer false.
void SimulatedPreferences::removeDomain(const std::string& domain) {
    std::lock_guard lock(desktop_.mutex());
    domains_.erase(domain);
}

void SimulatedPreferences::forceToolStatus(std::optional<std::optional<int>> status) {
    std::lock_guard lock(desktop_.mutex());
    forcedStatus_ = status;
}

std::vector<std::vector<std::string>> SimulatedPreferences::toolRuns() const {
    std::lock_guard lock(desktop_.mutex());
    return runs_;
}

}  // namespace norvel2
