#include "Norvel2Platform/Process/CgroupHierarchy.h"

#include "Norvel2Platform/Process/SystemFile.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace norvel2 {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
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

bool holdsController(std::string_view list, std::string_view controller) {
    for (const auto name : split(list, ',')) {
        if (name == controller) return true;
    }
    return false;
}

// The mounts of the unified hierarchy (version 2), or of version-1 hierarchies that hold
// `controller`.
std::vector<CgroupMount> mountsOf(std::string_view mountInfo, int version, std::string_view controller) {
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
        const bool wanted = version == 2 ? type == "cgroup2" : type == "cgroup" && holdsController(dash[3], controller);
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

// The folders of a cgroup (a path as /proc/self/cgroup gives it) and of those above it, under
// the first of its hierarchy's mounts that holds it; none where no mount does, as a cgroup
// outside every mount of its hierarchy has no files this process can read.
std::vector<std::filesystem::path> foldersUpFrom(const std::vector<CgroupMount>& mounts, std::string_view cgroup,
                                                 const std::filesystem::path& root) {
    for (const auto& mount : mounts) {
        std::string_view below = cgroup;
        if (mount.root != "/") {
            if (below.substr(0, mount.root.size()) != mount.root) continue;
            below.remove_prefix(mount.root.size());
            if (!below.empty() && below.front() != '/') continue;
        }
        const auto top = folderPath(root / std::filesystem::path(mount.mountPoint).relative_path());
        const auto own = folderPath(top / std::filesystem::path(below).relative_path());
        // A cgroup of another namespace shows as a path that climbs out ("/../x").
        if (!within(own, top)) continue;
        std::vector<std::filesystem::path> folders;
        for (std::filesystem::path folder = own; within(folder, top); folder = folder.parent_path()) {
            folders.push_back(folder);
            if (folder == top) break;
        }
        return folders;
    }
    return {};
}

}  // namespace

std::vector<CgroupHierarchy> processCgroupHierarchies(std::string_view controller, const CgroupSources& sources) {
    const auto own = readSystemFile(sources.ownCgroups);
    const auto mountInfo = readSystemFile(sources.mountInfo);
    if (!own || !mountInfo) return {};
    std::vector<CgroupHierarchy> hierarchies;
    for (const auto line : split(*own, '\n')) {
        // "hierarchy-id:controller-list:cgroup-path"; the path may itself hold colons.
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view cgroup = line.substr(second + 1);
        if (cgroup.empty() || cgroup.front() != '/') continue;
        int version;
        if (id == "0" && controllers.empty()) {
            version = 2;
        } else if (holdsController(controllers, controller)) {
            version = 1;
        } else {
            continue;
        }
        auto folders = foldersUpFrom(mountsOf(*mountInfo, version, controller), cgroup, sources.root);
        if (!folders.empty()) hierarchies.push_back({version, std::move(folders)});
    }
    return hierarchies;
}

std::string_view cgroupFileValue(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\n");
    return text.substr(first, last - first + 1);
}

std::optional<std::uint64_t> cgroupFileNumber(std::string_view text) {
    const std::string_view value = cgroupFileValue(text);
    if (value.empty()) return std::nullopt;
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return number;
}

}  // namespace norvel2
