#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "Norvel2Contract/ValueSet.h"

namespace norvel2 {

class Applications;

// One incarnation of a process: the pid with its start time, so that a later process that
// reuses the pid is told apart. A plain value, copied freely across threads.
struct TargetIdentity {
    pid_t pid = 0;
    uint64_t startedAt = 0;  // microseconds since the epoch

    friend bool operator==(const TargetIdentity&, const TargetIdentity&) = default;

    // The identity of a live process: none for a pid below 1, an unknown process, a zombie
    // or one that is exiting. Safe on any thread.
    static std::optional<TargetIdentity> running(const Applications& applications, pid_t pid);

    // The identity part of the block rules for a stored identity: "ownWindow" for the main
    // process or this helper, "targetExited" when `current` is none, "targetReplaced" when the
    // pid now names another process, none when it is still the same process.
    std::optional<contract::Reason> blocked(const std::optional<TargetIdentity>& current, pid_t ownerPID,
                                            pid_t helperPID) const;
};

// Which processes may be targeted: every one, or (test mode) only the one identity taken at
// start-up; a restricted scope without identity allows nothing.
class TargetScope {
public:
    static TargetScope unrestricted() { return TargetScope(false, std::nullopt); }
    static TargetScope restricted(std::optional<TargetIdentity> identity) { return TargetScope(true, identity); }

    bool allows(const TargetIdentity& identity) const { return !restricted_ || identity_ == identity; }
    bool isRestricted() const { return restricted_; }
    // The permitted identity of a restricted scope.
    const std::optional<TargetIdentity>& permittedIdentity() const { return identity_; }

private:
    TargetScope(bool restricted, std::optional<TargetIdentity> identity)
        : restricted_(restricted), identity_(identity) {}

    bool restricted_;
    std::optional<TargetIdentity> identity_;
};

// Signal 0 reaches the process, or is refused because it belongs to someone else.
bool processExists(const Applications& applications, pid_t pid);

}  // namespace norvel2
