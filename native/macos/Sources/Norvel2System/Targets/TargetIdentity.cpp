#include "Norvel2System/Targets/TargetIdentity.h"

#include <algorithm>
#include <limits>

#include "Norvel2Platform/Applications/Applications.h"

namespace norvel2 {
namespace {

// Seconds and microseconds of the kernel's start time, each taken as 0 when negative; a
// value past the 64-bit range (never seen from a real kernel) saturates instead of wrapping.
uint64_t startMicroseconds(int64_t seconds, int64_t microseconds) {
    const uint64_t s = static_cast<uint64_t>(std::max<int64_t>(seconds, 0));
    const uint64_t us = static_cast<uint64_t>(std::max<int64_t>(microseconds, 0));
    constexpr uint64_t limit = std::numeric_limits<uint64_t>::max();
    if (s > (limit - us) / 1'000'000) return limit;
    return s * 1'000'000 + us;
}

}  // namespace

std::optional<TargetIdentity> TargetIdentity::running(const Applications& applications, pid_t pid) {
    if (pid < 1) return std::nullopt;
    const std::optional<ProcessRecord> record = applications.processRecord(pid);
    if (!record || record->pid != pid || record->zombie || record->exiting) return std::nullopt;
    return TargetIdentity{pid, startMicroseconds(record->startSeconds, record->startMicroseconds)};
}

std::optional<contract::Reason> TargetIdentity::blocked(const std::optional<TargetIdentity>& current, pid_t ownerPID,
                                                        pid_t helperPID) const {
    if (pid == ownerPID || pid == helperPID) return contract::Reason::ownWindow;
    if (!current) return contract::Reason::targetExited;
    if (*current != *this) return contract::Reason::targetReplaced;
    return std::nullopt;
}

bool processExists(const Applications& applications, pid_t pid) {
    // Below 1 the signal would go to a process group or to every process.
    if (pid < 1) return false;
    return applications.probeProcess(pid) != ProcessProbe::noSuchProcess;
}

}  // namespace norvel2
