#pragma once

// A process's view of its cgroups written as files, for the cgroup readers to read instead of
// the process's own: its /proc/self/cgroup, its /proc/self/mountinfo and the cgroup files below
// the mount points.

#include "Norvel2Platform/Process/CgroupHierarchy.h"
#include "TemporaryFolder.h"

#include <map>
#include <string>

namespace norvel2::test {

// The mountinfo lines of the usual mounts: the unified hierarchy, and a version-1 hierarchy
// with the memory controller.
inline const std::string unifiedCgroupMount = "30 24 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
inline const std::string memoryCgroupMount =
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

class CgroupTree {
public:
    // `files` maps paths below the tree's root ("sys/fs/cgroup/job/memory.max") to their text.
    CgroupTree(const std::string& ownCgroups, const std::string& mountInfo,
               const std::map<std::string, std::string>& files)
        : folder_("cgroup") {
        TemporaryFolder::write(folder_ / "cgroup", ownCgroups);
        TemporaryFolder::write(folder_ / "mountinfo", mountInfo);
        std::filesystem::create_directories(folder_ / "root");
        for (const auto& [path, text] : files) TemporaryFolder::write(folder_ / "root" / path, text);
    }

    CgroupSources sources() const {
        return {.ownCgroups = folder_ / "cgroup", .mountInfo = folder_ / "mountinfo", .root = folder_ / "root"};
    }

private:
    TemporaryFolder folder_;
};

}  // namespace norvel2::test
