#pragma once

// The most memory this process can be given now. Work that needs more (a model, a recording) can
// never succeed: a library that allocates it aborts the whole process when the allocation fails,
// and one that is granted it (the system overcommits) gets the process killed as it fills it. So
// such work is weighed first and refused.

#include "Norvel2Platform/Process/CgroupHierarchy.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvel2 {

// Which bound refuses a need; the names are those of the refusal lines.
enum class MemoryBound { available, addressSpace, data, cgroup };
std::string_view memoryBoundName(MemoryBound bound);

// What a piece of work adds to the process. The process limits count address space, which also
// holds buffers never touched and thread stacks; the machine and a cgroup count only the pages
// that are made resident.
struct MemoryNeed {
    std::uint64_t resident = 0;
    std::uint64_t mapped = 0;

    MemoryNeed& operator+=(const MemoryNeed& other);
    friend MemoryNeed operator+(MemoryNeed a, const MemoryNeed& b) { return a += b; }
};

// A need that does not fit: the need as the refusing bound weighs it, and what that bound leaves.
struct MemoryShortage {
    std::uint64_t need;
    std::uint64_t canBeHad;
    MemoryBound bound;

    // Rounded the way that keeps the refusal visible: the need up, what can be had down.
    std::uint64_t needMiB() const { return need / (1u << 20) + (need % (1u << 20) != 0); }
    std::uint64_t canBeHadMiB() const { return canBeHad / (1u << 20); }
    // "<need MiB>:<can be had MiB>:<bound>", as the refusal lines write it.
    std::string lineFields() const;
};

// Each bound in bytes; max() where nothing bounds it or it cannot be read.
struct MemoryCeiling {
    // What the machine can give without taking it from another process: its available memory
    // (what the kernel can free without swapping) and its free swap. Memory other processes hold
    // is not the helper's to have: past it, the kernel's out-of-memory killer picks a victim.
    std::uint64_t available;
    // The address-space limit (RLIMIT_AS) less the address space the process already has.
    std::uint64_t addressSpace;
    // The data limit (RLIMIT_DATA) less the data memory the process already has.
    std::uint64_t data;
    // What the memory limits of the process's cgroups leave (cgroupMemoryRoom): a container's
    // limit, past which the kernel kills the process whatever the machine has left.
    std::uint64_t cgroup;

    std::uint64_t lowest() const;

    // None when `need` fits every bound: its resident part within what the machine and the
    // cgroups leave, its mapped part within what the process limits leave. Otherwise the bound
    // that leaves least room for what it weighs (on a tie, the first in MemoryBound's order).
    std::optional<MemoryShortage> shortage(const MemoryNeed& need) const;
};

// The bounds as they are now, the cgroup's read through `cgroups` (the process's own by default)
// and the machine's through `meminfo`; each call reads them afresh (a system call, the two
// files, the cgroup files, and the process's status file only where a process limit is set).
MemoryCeiling currentMemoryCeiling(const CgroupSources& cgroups = {},
                                   const std::filesystem::path& meminfo = "/proc/meminfo");

// What a /proc/meminfo text says can be had: "MemAvailable" plus "SwapFree"; where a kernel
// writes no "MemAvailable", "MemFree" + "Buffers" + "Cached" in its place. None when the text
// holds neither.
std::optional<std::uint64_t> availableMemory(std::string_view meminfo);

// Hands the heap's free pages back to the system, so what a freed model or recording held counts
// as available again at the next weighing instead of staying with this process.
void releaseFreedMemory() noexcept;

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
