/*
 * Counts the processors this process may use. affinityProcessorCount reads the calling thread's
 * mask, growing its buffer until the kernel accepts it. usableProcessorCount falls back to
 * hardware_concurrency when that gives 0, then lowers the count to the tightest cgroup quota. That
 * quota comes from each folder of each cpu hierarchy: cpu.max under version 2, otherwise the cfs
 * quota and period pair, turned into whole processors.
 */
#include "Norvel2Platform/Process/UsableProcessors.h"

#include "Norvel2Platform/Process/SystemFile.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <thread>

namespace norvel2 {

namespace {

// The whole text as a number, nothing before or after it.
template <typename Number>
std::optional<Number> wholeNumber(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "12x" fails here, though from_chars alone would give 12.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<unsigned> processorsOf(std::uint64_t quota, std::uint64_t period) {
    if (quota == 0 || period == 0) return std::nullopt;
    // Rounds up and is at least 1: 150000 over 100000 gives 2, and 50000 over 100000 gives 1.
    const std::uint64_t processors = std::max<std::uint64_t>(1, quota / period + (quota % period != 0));
    // Capped at 2^20 so the cast to unsigned cannot wrap.
    return static_cast<unsigned>(std::min<std::uint64_t>(processors, 1u << 20));
}

std::optional<unsigned> quotaIn(const std::filesystem::path& folder, int version) {
    if (version == 2) {
        const auto text = readSystemFile(folder / "cpu.max");
        return text ? cpuMaxQuota(*text) : std::nullopt;
    }
    // Any version other than 2 is read as version 1.
    const auto quota = readSystemFile(folder / "cpu.cfs_quota_us");
    const auto period = readSystemFile(folder / "cpu.cfs_period_us");
    return quota && period ? cfsQuota(*quota, *period) : std::nullopt;
}

}  // namespace

std::optional<unsigned> cpuMaxQuota(std::string_view text) {
    // "quota period", one space between; "max" as the quota is no quota, and is no number.
    const std::string_view value = cgroupFileValue(text);
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto quota = wholeNumber<std::uint64_t>(value.substr(0, space));
    const auto period = wholeNumber<std::uint64_t>(value.substr(space + 1));
    // "max 100000" ends here: "max" is no number.
    if (!quota || !period) return std::nullopt;
    return processorsOf(*quota, *period);
}

std::optional<unsigned> cfsQuota(std::string_view quota, std::string_view period) {
    // Parsed as signed so that "-1" is read as a number and refused below, not failed as text.
    const auto quotaValue = wholeNumber<std::int64_t>(cgroupFileValue(quota));
    const auto periodValue = wholeNumber<std::int64_t>(cgroupFileValue(period));
    // -1 is "no limit"; any other negative value is not one the kernel writes.
    if (!quotaValue || !periodValue || *quotaValue <= 0 || *periodValue <= 0) return std::nullopt;
    return processorsOf(static_cast<std::uint64_t>(*quotaValue), static_cast<std::uint64_t>(*periodValue));
}

std::optional<unsigned> cgroupCpuQuota(const CgroupSources& sources) {
    std::optional<unsigned> tightest;
    for (const auto& hierarchy : processCgroupHierarchies("cpu", sources)) {
        for (const auto& folder : hierarchy.folders) {
            // Every readable quota at every level competes, and the smallest wins: 4 on the parent
            // and 2 on the child give 2.
            if (const auto quota = quotaIn(folder, hierarchy.version))
                tightest = std::min(tightest.value_or(*quota), *quota);
        }
    }
    return tightest;
}

unsigned affinityProcessorCount() {
    // The mask may name more processors than a cpu_set_t holds; the kernel then refuses the
    // smaller buffer with EINVAL.
    for (int processors = CPU_SETSIZE; processors <= (1 << 20); processors *= 2) {
        // Each round sizes the set for `processors` CPUs, doubling from CPU_SETSIZE up to 2^20.
        const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(processors),
                                                                   [](cpu_set_t* s) { CPU_FREE(s); });
        if (!set) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(processors);
        CPU_ZERO_S(size, set.get());
        if (::sched_getaffinity(0, size, set.get()) == 0) return static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
        // EINVAL means the buffer was too small; any other error ends the search with 0.
        if (errno != EINVAL) return 0;
    }
    return 0;
}

unsigned usableProcessorCount() {
    unsigned count = affinityProcessorCount();
    if (count == 0) count = std::thread::hardware_concurrency();
    // When neither the mask nor hardware_concurrency gives a count, the quota alone is used.
    if (const auto quota = cgroupCpuQuota()) count = count == 0 ? *quota : std::min(count, *quota);
    return std::max(count, 1u);
}

}  // namespace norvel2
