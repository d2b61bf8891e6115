#pragma once

// How many processors this process can keep busy at once, for sizing pools of compute threads.
// std::thread::hardware_concurrency() counts the machine's processors, so a process allowed two
// cores of eight (taskset, a container's cpuset or CPU quota) that sizes its threads from it
// starts more threads than it may run, and they spin against each other at every barrier.

#include "Norvel2Platform/Process/CgroupHierarchy.h"

#include <optional>
#include <string_view>

namespace norvel2 {

// The processors of the calling thread's affinity mask (which threads it starts inherit),
// lowered to the CPU quota of the process's cgroup where one is set. At least 1. Reads /proc
// and the cgroup files on every call; callers keep the answer where they call it often.
unsigned usableProcessorCount();

// The processors in the calling thread's affinity mask; 0 when it cannot be read.
unsigned affinityProcessorCount();

// The tightest CPU quota on the process's cgroup and the cgroups above it, of the cgroup v2
// hierarchy ("cpu.max") and of a cgroup v1 hierarchy with the cpu controller
// ("cpu.cfs_quota_us" over "cpu.cfs_period_us"), in processors rounded up, at least 1. None
// where no quota is set or no file can be read; a malformed file counts as no quota.
std::optional<unsigned> cgroupCpuQuota(const CgroupSources& sources = {});

// One cgroup v2 "cpu.max" text ("200000 100000" is 2 processors; "max 100000" is none).
std::optional<unsigned> cpuMaxQuota(std::string_view text);

// One cgroup v1 quota and period text ("-1" as the quota is none).
std::optional<unsigned> cfsQuota(std::string_view quota, std::string_view period);

}  // namespace norvel2
