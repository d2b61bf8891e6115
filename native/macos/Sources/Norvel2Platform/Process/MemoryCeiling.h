#pragma once

// The most memory this process could still be given. A load that needs more can never succeed,
// and a library that allocates it aborts the whole process when the allocation fails, so such a
// load is refused before it starts.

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

    std::uint64_t lowest() const;
};

// The bounds as they are now; each call reads them afresh (a system call or two, and the
// process's status file only where a limit is set).
MemoryCeiling currentMemoryCeiling();

// The bytes of a "Name:   123 kB" line of a /proc/<pid>/status text; none when it has no such
// line or its value is no number.
std::optional<std::uint64_t> processStatusBytes(std::string_view status, std::string_view name);

}  // namespace norvel2
