#include "Norvel2Platform/Process/MemoryCeiling.h"

#include "Norvel2Platform/Process/SystemFile.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

namespace norvel2 {

namespace {

constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > unbounded / a) return unbounded;
    return a * b;
}

std::uint64_t machineMemory() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return unbounded;
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    const std::uint64_t memory = saturatingProduct(info.totalram, unit);
    const std::uint64_t swap = saturatingProduct(info.totalswap, unit);
    return memory > unbounded - swap ? unbounded : memory + swap;
}

// The soft limit; unbounded where there is none.
std::uint64_t softLimit(int resource) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unbounded;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// What `limit` leaves beyond `used`; the limit itself where the use cannot be read.
std::uint64_t leftUnder(std::uint64_t limit, std::optional<std::uint64_t> used) {
    if (limit == unbounded || !used) return limit;
    return limit > *used ? limit - *used : 0;
}

}  // namespace

std::uint64_t MemoryCeiling::lowest() const { return std::min({machine, addressSpace, data}); }

MemoryCeiling currentMemoryCeiling() {
    MemoryCeiling ceiling{machineMemory(), softLimit(RLIMIT_AS), softLimit(RLIMIT_DATA)};
    if (ceiling.addressSpace == unbounded && ceiling.data == unbounded) return ceiling;
    const std::string status = readSystemFile("/proc/self/status").value_or("");
    ceiling.addressSpace = leftUnder(ceiling.addressSpace, processStatusBytes(status, "VmSize"));
    ceiling.data = leftUnder(ceiling.data, processStatusBytes(status, "VmData"));
    return ceiling;
}

std::optional<std::uint64_t> processStatusBytes(std::string_view status, std::string_view name) {
    for (std::size_t at = 0; at < status.size();) {
        const std::size_t end = std::min(status.find('\n', at), status.size());
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
        line.remove_prefix(name.size() + 1);
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) return std::nullopt;
        line.remove_prefix(first);
        std::uint64_t kibibytes = 0;
        const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kibibytes);
        if (error != std::errc() || std::string_view(rest, line.data() + line.size() - rest) != " kB") {
            return std::nullopt;
        }
        return saturatingProduct(kibibytes, 1024);
    }
    return std::nullopt;
}

}  // namespace norvel2
