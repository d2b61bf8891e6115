#pragma once

// Other applications' preference domains (user defaults suites), read only. Changes go
// through the system's preference tool as a child process, never through this interface.
// Thread rules: every operation may be called from any thread.

#include <optional>
#include <string>

namespace norvel2 {

class Preferences {
public:
    virtual ~Preferences() = default;

    // Whether the domain exists at all.
    virtual bool domainExists(const std::string& domain) const = 0;
    // The key's boolean value; none when the domain or the key is missing.
    virtual std::optional<bool> boolValue(const std::string& domain, const std::string& key) const = 0;
};

}  // namespace norvel2
