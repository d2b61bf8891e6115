#pragma once

// Where the cgroup files that bound this process are. A container's limits (its CPU quota, its
// memory) are set on the process's cgroup or on one above it, and show nowhere else: not in the
// affinity mask, the resource limits or the machine's totals. Every reader of such a limit
// (cgroupCpuQuota, cgroupMemoryRoom) finds the files here, the one way.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace norvel2 {

// Where the cgroup files are read from; tests point them at a fixture tree.
struct CgroupSources {
    std::filesystem::path ownCgroups = "/proc/self/cgroup";
    std::filesystem::path mountInfo = "/proc/self/mountinfo";
    // Put before every mount point mountInfo names.
    std::filesystem::path root = "/";
};

// The process's cgroup in one hierarchy, as the folders of cgroup files: its own first, then
// each cgroup above it, up to the top of the hierarchy as this process sees it (a container
// sees its own cgroup as the top). A limit set on any of them bounds the process.
struct CgroupHierarchy {
    int version;  // 2: the unified hierarchy; 1: a hierarchy of its own for some controllers
    std::vector<std::filesystem::path> folders;
};

// The unified hierarchy and each version-1 hierarchy that holds `controller` ("cpu", "memory"),
// wherever the process's cgroup in it lies below a mount this process can reach. Empty when
// /proc/self/cgroup or mountinfo cannot be read; a malformed line of either is passed over.
std::vector<CgroupHierarchy> processCgroupHierarchies(std::string_view controller, const CgroupSources& sources = {});

// The text of a cgroup file without the spaces and line ends around it.
std::string_view cgroupFileValue(std::string_view text);

// The number a cgroup file holds ("2147483648\n"); none for anything else ("max", "", "-1", "1k").
std::optional<std::uint64_t> cgroupFileNumber(std::string_view text);

}  // namespace norvel2
