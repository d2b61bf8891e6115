#pragma once

// A real memory cgroup of a test's own, made below the test's own cgroup, for rows that put a
// helper under a container's memory limit and check that the kernel never had to kill in it.
// Making one needs root and a memory controller (version 1 or 2); where none can be made, `make`
// says why, for the row's skip.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace norvel2::test {

class MemoryCgroup {
public:
    // A new cgroup limited to `limitBytes` (memory and, where the controller keeps one, memory
    // and swap together, so the limit cannot be dodged by swapping), or why none can be made.
    static std::variant<std::unique_ptr<MemoryCgroup>, std::string> make(std::uint64_t limitBytes);
    ~MemoryCgroup();  // moves anything left back to the parent and removes the cgroup

    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    // Moves the process `pid` (all its threads) into the cgroup; false when the kernel refuses.
    // Memory it already holds stays charged where it was, so admit a helper before it loads.
    bool admit(pid_t pid) const;
    // How many processes the kernel killed for the cgroup's limit.
    std::uint64_t kills() const;
    int version() const { return version_; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    MemoryCgroup(std::filesystem::path folder, int version) : folder_(std::move(folder)), version_(version) {}

    std::filesystem::path folder_;
    int version_;
};

// A process's resident memory now ("VmRSS") and at its peak ("VmHWM"), in bytes; 0 when its
// status cannot be read.
struct ResidentMemory {
    std::uint64_t now = 0;
    std::uint64_t peak = 0;
};
ResidentMemory residentMemory(pid_t pid);

}  // namespace norvel2::test
