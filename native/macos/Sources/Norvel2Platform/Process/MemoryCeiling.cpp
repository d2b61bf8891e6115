/*
 * Works out how much more memory the process can take under four bounds. These are the machine's
 * available memory from meminfo, the RLIMIT_AS and RLIMIT_DATA soft limits less current VmSize and
 * VmData, and the cgroup room over every folder of each memory hierarchy. Sums and products
 * saturate at the largest uint64, which stands for no bound. shortage weighs a need's resident and
 * mapped sizes against these bounds and names the tightest one the need breaks.
 */
#include "Norvel2Platform/Process/MemoryCeiling.h"

#include "Norvel2Platform/Process/SystemFile.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

namespace norvel2 {

namespace {

// Stands for no bound, so an unbounded value stays unbounded through the saturating arithmetic
// instead of wrapping.
constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
    // Example: a = 2^33 and b = 2^32 give b > max / a, so the result is unbounded rather than 2^65
    // wrapped to 0.
    if (a != 0 && b > unbounded / a) return unbounded;
    return a * b;
}

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) { return a > unbounded - b ? unbounded : a + b; }

// The machine's swap, which bounds what a cgroup's swap limit can give.
std::uint64_t swapTotal() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return unbounded;
    // A mem_unit of 0 is taken as 1, so totalswap is still read as bytes.
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    return saturatingProduct(info.totalswap, unit);
}

// The soft limit; unbounded where there is none.
std::uint64_t softLimit(int resource) {
    rlimit limit{};
    // A failed getrlimit also counts as no limit.
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unbounded;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// What `limit` leaves beyond `used`; the limit itself where the use cannot be read.
std::uint64_t leftUnder(std::uint64_t limit, std::optional<std::uint64_t> used) {
    if (limit == unbounded || !used) return limit;
    return limit > *used ? limit - *used : 0;
}

// A cgroup's memory limit; none for "max", for the largest numbers (version 1's "none") and
// for a file that is missing or holds no number.
std::optional<std::uint64_t> cgroupMemoryLimit(const std::filesystem::path& file) {
    const auto limit = cgroupFileNumber(readSystemFile(file).value_or(""));
    if (!limit || *limit >= (std::uint64_t{1} << 62)) return std::nullopt;
    return limit;
}

// The value of the "name value" line of a memory.stat text; 0 where there is none.
std::uint64_t memoryStatValue(std::string_view stat, std::string_view name) {
    for (std::size_t at = 0; at < stat.size();) {
        const std::size_t end = std::min(stat.find('\n', at), stat.size());
        const std::string_view line = stat.substr(at, end - at);
        at = end + 1;
        // The name must be followed by a space, so it cannot match a longer name that begins with
        // it.
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ' ') {
            return cgroupFileNumber(line.substr(name.size() + 1)).value_or(0);
        }
    }
    return 0;
}

// The file cache a cgroup and those below it hold, which the kernel drops before it kills for
// the cgroup's limit.
std::uint64_t cgroupFileCache(const std::filesystem::path& folder, int version) {
    const std::string stat = readSystemFile(folder / "memory.stat").value_or("");
    // The version 1 total_ counters are the ones that take in the cgroups below this one.
    const std::string prefix = version == 2 ? "" : "total_";
    return saturatingSum(memoryStatValue(stat, prefix + "active_file"),
                         memoryStatValue(stat, prefix + "inactive_file"));
}

}  // namespace

std::string_view memoryBoundName(MemoryBound bound) {
    switch (bound) {
        case MemoryBound::available:
            return "available";
        case MemoryBound::addressSpace:
            return "addressSpace";
        case MemoryBound::data:
            return "data";
        case MemoryBound::cgroup:
            return "cgroup";
    }
    // Reached only for a value outside the named enumerators.
    return "available";
}

std::string MemoryShortage::lineFields() const {
    // Joins the fields with colons, for example "512:300:data" for a need of 512 MiB where 300 MiB
    // can be had under the data bound.
    return std::to_string(needMiB()) + ":" + std::to_string(canBeHadMiB()) + ":" + std::string(memoryBoundName(bound));
}

MemoryNeed& MemoryNeed::operator+=(const MemoryNeed& other) {
    resident = saturatingSum(resident, other.resident);
    mapped = saturatingSum(mapped, other.mapped);
    return *this;
}

std::uint64_t MemoryCeiling::lowest() const { return std::min({available, addressSpace, data, cgroup}); }

std::optional<MemoryShortage> MemoryCeiling::shortage(const MemoryNeed& need) const {
    const MemoryShortage weighed[] = {
        {need.resident, available, MemoryBound::available},
        {need.mapped, addressSpace, MemoryBound::addressSpace},
        {need.mapped, data, MemoryBound::data},
        {need.resident, cgroup, MemoryBound::cgroup},
    };
    std::optional<MemoryShortage> tightest;
    for (const MemoryShortage& bound : weighed) {
        // A bound the need fits is no shortage. Among broken bounds the least room wins, and on a
        // tie the earlier entry stays. Example: resident 3 GiB against available 2 GiB and cgroup
        // 1 GiB reports cgroup.
        if (bound.need <= bound.canBeHad) continue;
        if (!tightest || bound.canBeHad < tightest->canBeHad) tightest = bound;
    }
    return tightest;
}

std::uint64_t cgroupMemoryRoom(const CgroupSources& cgroups, std::uint64_t machineSwap) {
    std::uint64_t memory = unbounded;
    std::uint64_t swap = unbounded;
    std::uint64_t memoryAndSwap = unbounded;
    for (const auto& hierarchy : processCgroupHierarchies("memory", cgroups)) {
        for (const auto& folder : hierarchy.folders) {
            std::optional<std::uint64_t> fileCache;  // read once, and only where a limit is set
            // Room one limit file leaves in this folder, or unbounded when no limit is set. With
            // lessFileCache, the reclaimable file cache is first taken off the usage, never below
            // zero. Example: max 1000 MiB, current 900 MiB and cache 300 MiB leave 400 MiB.
            const auto left = [&](const char* limitFile, const char* usageFile, bool lessFileCache) {
                const auto limit = cgroupMemoryLimit(folder / limitFile);
                if (!limit) return unbounded;
                auto used = cgroupFileNumber(readSystemFile(folder / usageFile).value_or(""));
                if (used && lessFileCache) {
                    if (!fileCache) fileCache = cgroupFileCache(folder, hierarchy.version);
                    *used -= std::min(*used, *fileCache);
                }
                return leftUnder(*limit, used);
            };
            if (hierarchy.version == 2) {
                // A limit on any folder up the hierarchy bounds the process, so the smallest room
                // over all folders is kept.
                memory = std::min(memory, left("memory.max", "memory.current", true));
                swap = std::min(swap, left("memory.swap.max", "memory.swap.current", false));
            } else {
                memory = std::min(memory, left("memory.limit_in_bytes", "memory.usage_in_bytes", true));
                // Version 1 limits memory and swap together in one file, so that room caps the
                // total directly.
                memoryAndSwap =
                    std::min(memoryAndSwap, left("memory.memsw.limit_in_bytes", "memory.memsw.usage_in_bytes", true));
            }
        }
    }
    // Memory room plus swap room, with the swap room capped by the machine's swap, and never more
    // than the combined memory-and-swap room. Example: 400 MiB plus unbounded swap on a 2048 MiB
    // machine gives 2448 MiB, cut to 1000 MiB by a memsw room of 1000 MiB.
    return std::min(saturatingSum(memory, std::min(swap, machineSwap)), memoryAndSwap);
}

MemoryCeiling currentMemoryCeiling(const CgroupSources& cgroups, const std::filesystem::path& meminfo) {
    MemoryCeiling ceiling{availableMemory(readSystemFile(meminfo).value_or("")).value_or(unbounded),
                          softLimit(RLIMIT_AS), softLimit(RLIMIT_DATA), cgroupMemoryRoom(cgroups, swapTotal())};
    // With neither rlimit set there is nothing to subtract, so /proc/self/status is not read.
    if (ceiling.addressSpace == unbounded && ceiling.data == unbounded) return ceiling;
    const std::string status = readSystemFile("/proc/self/status").value_or("");
    // These limits bound the whole size, so what counts is what is left beyond the current VmSize
    // and VmData. An unreadable value leaves the limit as it is.
    ceiling.addressSpace = leftUnder(ceiling.addressSpace, processStatusBytes(status, "VmSize"));
    ceiling.data = leftUnder(ceiling.data, processStatusBytes(status, "VmData"));
    return ceiling;
}

std::optional<std::uint64_t> availableMemory(std::string_view meminfo) {
    const auto bytes = [&](std::string_view name) { return processStatusBytes(meminfo, name); };
    // Falls back to MemFree + Buffers + Cached when the kernel gives no MemAvailable, and fails
    // only when MemFree is missing too.
    std::optional<std::uint64_t> memory = bytes("MemAvailable");
    if (!memory) {
        const auto free = bytes("MemFree");
        if (!free) return std::nullopt;
        memory = saturatingSum(saturatingSum(*free, bytes("Buffers").value_or(0)), bytes("Cached").value_or(0));
    }
    // Free swap is added, so the figure counts memory and free swap together.
    return saturatingSum(*memory, bytes("SwapFree").value_or(0));
}

// Asks glibc's malloc to give free heap memory back to the system.
void releaseFreedMemory() noexcept { ::malloc_trim(0); }

std::optional<std::uint64_t> processStatusBytes(std::string_view status, std::string_view name) {
    for (std::size_t at = 0; at < status.size();) {
        const std::size_t end = std::min(status.find('\n', at), status.size());
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        // Requires a colon right after the name, so a longer key that starts with the same text is
        // skipped.
        if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
        line.remove_prefix(name.size() + 1);
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) return std::nullopt;
        line.remove_prefix(first);
        std::uint64_t kibibytes = 0;
        const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kibibytes);
        // The value must be digits followed by exactly " kB". For example, "VmSize:  123456 kB"
        // gives 123456 * 1024 = 126418944 bytes.
        if (error != std::errc() || std::string_view(rest, line.data() + line.size() - rest) != " kB") {
            return std::nullopt;
        }
        return saturatingProduct(kibibytes, 1024);
    }
    return std::nullopt;
}

}  // namespace norvel2
