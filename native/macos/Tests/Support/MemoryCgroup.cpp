/*
 * Builds a memory cgroup folder below this process's own, limits it, and takes it apart again on
 * destruction. `make` tries each memory hierarchy in turn and picks the file names by cgroup
 * version. `admit` puts a process in by writing its pid to cgroup.procs. `kills` reads the
 * kernel's oom_kill counter. `residentMemory` reads /proc/<pid>/status on its own.
 */
#include "MemoryCgroup.h"

#include "Norvel2Platform/Process/CgroupHierarchy.h"
#include "Norvel2Platform/Process/MemoryCeiling.h"
#include "Norvel2Platform/Process/SystemFile.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace norvel2::test {

namespace fs = std::filesystem;

namespace {

// False when the file cannot be opened or the kernel refuses the write; the flush makes the write
// happen here, so a refusal shows in the stream's state.
bool writeCgroupFile(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// The value of a "name value" line of a cgroup's key-value file; 0 where there is none.
std::uint64_t cgroupKeyedValue(const fs::path& file, const std::string& name) {
    // An unreadable file reads as empty and gives 0. The loop stops at the first pair whose value
    // is not a number, so "oom_kill 3" gives 3 only if it comes before any such pair.
    std::istringstream lines(readSystemFile(file).value_or(""));
    std::string key;
    std::uint64_t value = 0;
    while (lines >> key >> value) {
        if (key == name) return value;
    }
    return 0;
}

}  // namespace

std::variant<std::unique_ptr<MemoryCgroup>, std::string> MemoryCgroup::make(std::uint64_t limitBytes) {
    if (::geteuid() != 0) return std::string("making a cgroup needs root");
    const auto hierarchies = processCgroupHierarchies("memory");
    for (const CgroupHierarchy& hierarchy : hierarchies) {
        if (hierarchy.folders.empty()) continue;
        const fs::path parent = hierarchy.folders.front();
        const char* limitFile = hierarchy.version == 2 ? "memory.max" : "memory.limit_in_bytes";
        // A version 2 folder without memory.max still qualifies when it has memory.current; the
        // limit is then written in the new child, which has its own memory.max.
        if (!fs::exists(parent / limitFile) && !(hierarchy.version == 2 && fs::exists(parent / "memory.current"))) {
            continue;
        }
        // The counter keeps names unique within the process: pid 412 gives norvel2-test-412-0,
        // then norvel2-test-412-1.
        static std::atomic<unsigned> made{0};
        const fs::path folder = parent / ("norvel2-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
        std::error_code error;
        // A folder that exists already or cannot be made sends the loop on to the next hierarchy.
        if (!fs::create_directory(folder, error)) continue;
        // The object is owned before the limit is written, so a failed limit destroys it, removes
        // the folder, and lets the loop try on.
        std::unique_ptr<MemoryCgroup> cgroup(new MemoryCgroup(folder, hierarchy.version));
        const std::string limit = std::to_string(limitBytes);
        bool limited = writeCgroupFile(folder / limitFile, limit);
        if (hierarchy.version == 2) {
            // Version 2's swap.max counts swap alone and so gets 0; version 1's memsw counts
            // memory and swap together and so gets the same limit.
            if (fs::exists(folder / "memory.swap.max"))
                limited = limited && writeCgroupFile(folder / "memory.swap.max", "0");
        } else if (fs::exists(folder / "memory.memsw.limit_in_bytes")) {
            limited = limited && writeCgroupFile(folder / "memory.memsw.limit_in_bytes", limit);
        }
        if (limited) return cgroup;
    }
    return std::string(
        "no memory cgroup can be made below this process's own (no memory controller, or its "
        "folder cannot be written)");
}

MemoryCgroup::~MemoryCgroup() {
    // Each remaining pid is written back to the parent before the folder is removed. The kernel
    // will not remove a cgroup that still holds processes, and failures here are ignored.
    const fs::path parentProcs = folder_.parent_path() / "cgroup.procs";
    std::istringstream procs(readSystemFile(folder_ / "cgroup.procs").value_or(""));
    for (pid_t pid = 0; procs >> pid;) writeCgroupFile(parentProcs, std::to_string(pid));
    std::error_code error;
    fs::remove(folder_, error);
}

bool MemoryCgroup::admit(pid_t pid) const { return writeCgroupFile(folder_ / "cgroup.procs", std::to_string(pid)); }

std::uint64_t MemoryCgroup::kills() const {
    // The counter sits in memory.events on version 2 and in memory.oom_control on version 1.
    return version_ == 2 ? cgroupKeyedValue(folder_ / "memory.events", "oom_kill")
                         : cgroupKeyedValue(folder_ / "memory.oom_control", "oom_kill");
}

ResidentMemory residentMemory(pid_t pid) {
    const std::string status = readSystemFile("/proc/" + std::to_string(pid) + "/status").value_or("");
    // A missing field or an unreadable status gives 0 for that value.
    return {processStatusBytes(status, "VmRSS").value_or(0), processStatusBytes(status, "VmHWM").value_or(0)};
}

}  // namespace norvel2::test
