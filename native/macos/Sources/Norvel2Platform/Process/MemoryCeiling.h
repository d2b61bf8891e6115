#pragma once

// The most memory this process could still be given. A load that needs more can never succeed,
// and a library that allocates it aborts the whole process when the allocation fails, so such a
// load is refused before it starts.

#include "Norvel2Platform/Process/CgroupHierarchy.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvel2 {

// Each bound in bytes; max() where nothing bounds it or it cannot be read.
struct MemoryCeiling {
    // The machine's memory and swap: an allocation beyond them is refused, or granted and never
    // filled (the process is killed as it fills it), as the system overcommits.
    std::uint64_t machine;
    // The address-space limit (RLIMIT_AS) less the address space the process already has.
    std::uint64_t addressSpace;
    // The data limit (RLIMIT_DATA) less the data memory the process already has.
    std::uint64_t data;
    // What the memory limits of the process's cgroups leave (cgroupMemoryRoom): a container's
    // limit, past which the kernel kills the process whatever the machine has left.
    std::uint64_t cgroup;

    std::uint64_t lowest() const;
};

// The bounds as they are now, the cgroup's read through `cgroups` (the process's own by
// default); each call reads them afresh (a system call or two, the cgroup files, and the
// process's status file only where a process limit is set).
MemoryCeiling currentMemoryCeiling(const CgroupSources& cgroups = {});

// What the memory limits of the process's cgroup and of the cgroups above it leave it. At a
// memory limit the kernel first drops the cgroup's file cache and swaps its memory out, and kills
// only when neither frees enough; so what is left is the least memory any limit leaves, plus the
// least swap any swap limit leaves (no more than the machine's swap, `machineSwap`), and no more
// than a version-1 limit on memory and swap together leaves. What a limit leaves is the limit
// less what its cgroup already holds, as for the process limits above (the limit itself where
// that cannot be read), the file cache not counted as held (so a model loaded again is not
// refused for the cache its first load left). A limit of "max", of 2^62 bytes or more (version 1
// writes "no limit" as the largest number it keeps), or whose file is missing or holds no number,
// is none. max() where no cgroup limits memory.
//   version 2: "memory.max" less "memory.current"; swap: "memory.swap.max" less
//              "memory.swap.current"; file cache: "active_file" and "inactive_file" of
//              "memory.stat".
//   version 1: "memory.limit_in_bytes" less "memory.usage_in_bytes"; memory and swap:
//              "memory.memsw.limit_in_bytes" less "memory.memsw.usage_in_bytes"; file cache:
//              "total_active_file" and "total_inactive_file" of "memory.stat", which count the
//              cgroups below it as its usage does.
std::uint64_t cgroupMemoryRoom(const CgroupSources& cgroups, std::uint64_t machineSwap);

// The bytes of a "Name:   123 kB" line of a /proc/<pid>/status text; none when it has no such
// line or its value is no number.
std::optional<std::uint64_t> processStatusBytes(std::string_view status, std::string_view name);

}  // namespace norvel2
