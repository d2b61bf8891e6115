#include "Norvel2Platform/Process/UsableProcessors.h"

#include "Norvel2Platform/Process/SystemFile.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace norvel2 {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\n");
    return text.substr(first, last - first + 1);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

// The whole text as a number, nothing before or after it.
template <typename Number>
std::optional<Number> wholeNumber(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<unsigned> processorsOf(std::uint64_t quota, std::uint64_t period) {
    if (quota == 0 || period == 0) return std::nullopt;
    const std::uint64_t processors = std::max<std::uint64_t>(1, quota / period + (quota % period != 0));
    return static_cast<unsigned>(std::min<std::uint64_t>(processors, 1u << 20));
}

// mountinfo writes a space, tab, newline or backslash in a path as a three-digit octal escape.
std::string unescapedMountPath(std::string_view text) {
    std::string path;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const auto code = [&](std::size_t k) { return text[i + k] >= '0' && text[i + k] <= '7'; };
            if (code(1) && code(2) && code(3)) {
                path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
                i += 3;
                continue;
            }
        }
        path += text[i];
    }
    return path;
}

// One cgroup hierarchy mount: where the hierarchy's `root` cgroup appears in the file tree.
struct CgroupMount {
    std::string root;
    std::string mountPoint;
};

enum class Hierarchy { unified, cpuController };

bool holdsCpuController(std::string_view list) {
    for (const auto name : split(list, ',')) {
        if (name == "cpu") return true;
    }
    return false;
}

std::vector<CgroupMount> mountsOf(std::string_view mountInfo, Hierarchy hierarchy) {
    std::vector<CgroupMount> mounts;
    for (const auto line : split(mountInfo, '\n')) {
        // "id parent major:minor root mount-point options [optional fields] - type source super-options"
        std::vector<std::string_view> fields;
        for (const auto field : split(line, ' ')) {
            if (!field.empty()) fields.push_back(field);
        }
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
        const std::string_view type = dash[1];
        const bool wanted =
            hierarchy == Hierarchy::unified ? type == "cgroup2" : type == "cgroup" && holdsCpuController(dash[3]);
        if (wanted) mounts.push_back({unescapedMountPath(fields[3]), unescapedMountPath(fields[4])});
    }
    return mounts;
}

// A folder's path without a trailing separator, so that it compares equal to its children's
// parent_path().
std::filesystem::path folderPath(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    if (normal.filename().empty() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

bool within(const std::filesystem::path& folder, const std::filesystem::path& top) {
    const std::filesystem::path relative = folder.lexically_relative(top);
    return !relative.empty() && *relative.begin() != "..";
}

// Where a cgroup's files are: its folder (from a path as /proc/self/cgroup gives it) under one
// of its hierarchy's mounts, and that mount's top folder, above which no file of it lies.
struct CgroupFolder {
    std::filesystem::path folder;
    std::filesystem::path top;
};

std::optional<CgroupFolder> cgroupFolder(const std::vector<CgroupMount>& mounts, std::string_view cgroup,
                                         const std::filesystem::path& root) {
    for (const auto& mount : mounts) {
        std::string_view below = cgroup;
        if (mount.root != "/") {
            if (below.substr(0, mount.root.size()) != mount.root) continue;
            below.remove_prefix(mount.root.size());
            if (!below.empty() && below.front() != '/') continue;
        }
        const auto top = folderPath(root / std::filesystem::path(mount.mountPoint).relative_path());
        const auto folder = folderPath(top / std::filesystem::path(below).relative_path());
        // A cgroup of another namespace shows as a path that climbs out ("/../x").
        if (!within(folder, top)) continue;
        return CgroupFolder{folder, top};
    }
    // A cgroup outside every mount of its hierarchy has no files this process can read.
    return std::nullopt;
}

std::optional<unsigned> quotaIn(const std::filesystem::path& folder, Hierarchy hierarchy) {
    if (hierarchy == Hierarchy::unified) {
        const auto text = readSystemFile(folder / "cpu.max");
        return text ? cpuMaxQuota(*text) : std::nullopt;
    }
    const auto quota = readSystemFile(folder / "cpu.cfs_quota_us");
    const auto period = readSystemFile(folder / "cpu.cfs_period_us");
    return quota && period ? cfsQuota(*quota, *period) : std::nullopt;
}

// The tightest quota from the cgroup's folder up to the top of its mount.
std::optional<unsigned> tightestQuotaUpFrom(const CgroupFolder& cgroup, Hierarchy hierarchy) {
    std::optional<unsigned> tightest;
    for (std::filesystem::path folder = cgroup.folder; within(folder, cgroup.top); folder = folder.parent_path()) {
        if (const auto quota = quotaIn(folder, hierarchy)) tightest = std::min(tightest.value_or(*quota), *quota);
        if (folder == cgroup.top) break;
    }
    return tightest;
}

}  // namespace

std::optional<unsigned> cpuMaxQuota(std::string_view text) {
    const auto fields = split(trimmed(text), ' ');
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    const auto quota = wholeNumber<std::uint64_t>(fields[0]);
    const auto period = wholeNumber<std::uint64_t>(fields[1]);
    if (!quota || !period) return std::nullopt;
    return processorsOf(*quota, *period);
}

std::optional<unsigned> cfsQuota(std::string_view quota, std::string_view period) {
    const auto quotaValue = wholeNumber<std::int64_t>(trimmed(quota));
    const auto periodValue = wholeNumber<std::int64_t>(trimmed(period));
    // -1 is "no limit"; any other negative value is not one the kernel writes.
    if (!quotaValue || !periodValue || *quotaValue <= 0 || *periodValue <= 0) return std::nullopt;
    return processorsOf(static_cast<std::uint64_t>(*quotaValue), static_cast<std::uint64_t>(*periodValue));
}

std::optional<unsigned> cgroupCpuQuota(const CgroupSources& sources) {
    const auto own = readSystemFile(sources.ownCgroups);
    const auto mountInfo = readSystemFile(sources.mountInfo);
    if (!own || !mountInfo) return std::nullopt;
    std::optional<unsigned> tightest;
    for (const auto line : split(*own, '\n')) {
        // "hierarchy-id:controller-list:cgroup-path"; the path may itself hold colons.
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view cgroup = line.substr(second + 1);
        if (cgroup.empty() || cgroup.front() != '/') continue;
        Hierarchy hierarchy;
        if (id == "0" && controllers.empty()) {
            hierarchy = Hierarchy::unified;
        } else if (holdsCpuController(controllers)) {
            hierarchy = Hierarchy::cpuController;
        } else {
            continue;
        }
        const auto folder = cgroupFolder(mountsOf(*mountInfo, hierarchy), cgroup, sources.root);
        if (!folder) continue;
        if (const auto quota = tightestQuotaUpFrom(*folder, hierarchy)) {
            tightest = std::min(tightest.value_or(*quota), *quota);
        }
    }
    return tightest;
}

unsigned affinityProcessorCount() {
    // The mask may name more processors than a cpu_set_t holds; the kernel then refuses the
    // smaller buffer with EINVAL.
    for (int processors = CPU_SETSIZE; processors <= (1 << 20); processors *= 2) {
        const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(processors),
                                                                   [](cpu_set_t* s) { CPU_FREE(s); });
        if (!set) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(processors);
        CPU_ZERO_S(size, set.get());
        if (::sched_getaffinity(0, size, set.get()) == 0) return static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
        if (errno != EINVAL) return 0;
    }
    return 0;
}

unsigned usableProcessorCount() {
    unsigned count = affinityProcessorCount();
    if (count == 0) count = std::thread::hardware_concurrency();
    if (const auto quota = cgroupCpuQuota()) count = count == 0 ? *quota : std::min(count, *quota);
    return std::max(count, 1u);
}

}  // namespace norvel2
