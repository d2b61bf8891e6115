#include "Norvel2Platform/Process/ProcessInfo.h"

#include "Norvel2Platform/Process/SystemFile.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

namespace norvel2 {
namespace {

// Boot time in seconds since the epoch, read once: the kernel derives it from the wall
// clock, and a value that moved with a clock change would change every start time.
std::optional<uint64_t> bootTimeSeconds() {
    static const std::optional<uint64_t> value = []() -> std::optional<uint64_t> {
        auto stat = readSystemFile("/proc/stat");
        if (!stat) return std::nullopt;
        std::istringstream lines(*stat);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("btime ", 0) == 0) {
                try {
                    return std::stoull(line.substr(6));
                } catch (...) {
                    return std::nullopt;
                }
            }
        }
        return std::nullopt;
    }();
    return value;
}

// The fields of /proc/<pid>/stat after the command name: state first (field 3 of the line).
std::optional<std::vector<std::string>> statFieldsAfterName(pid_t pid) {
    if (pid < 1) return std::nullopt;
    auto stat = readSystemFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The command name is in parentheses and may itself hold spaces and parentheses.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::vector<std::string> rest;
    std::string field;
    while (fields >> field) rest.push_back(field);
    return rest;
}

// PF_EXITING of the kernel's task flags (field 9): set from the start of the exit.
constexpr unsigned long taskFlagExiting = 0x4;

}  // namespace

std::optional<ProcessStatus> processStatus(pid_t pid) {
    auto rest = statFieldsAfterName(pid);
    if (!rest || rest->size() < 7 || (*rest)[0].size() != 1) return std::nullopt;
    ProcessStatus status;
    status.state = (*rest)[0][0];
    try {
        status.parent = static_cast<pid_t>(std::stol((*rest)[1]));
        status.exiting = (std::stoul((*rest)[6]) & taskFlagExiting) != 0;
    } catch (...) {
        return std::nullopt;  // not the layout this reader knows
    }
    return status;
}

std::optional<pid_t> parentProcessID(pid_t pid) {
    auto status = processStatus(pid);
    if (!status) return std::nullopt;
    return status->parent;
}

bool processIsRunning(pid_t pid) {
    if (!processIsAlive(pid)) return false;
    auto status = processStatus(pid);
    // Alive by kill(0) but unreadable (another user's process, say): it can still act.
    return !status || !status->zombieOrExiting();
}

bool processIsAlive(pid_t pid) {
    if (pid < 1) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<uint64_t> processStartTimeMicroseconds(pid_t pid) {
    auto fields = statFieldsAfterName(pid);
    if (!fields) return std::nullopt;
    const std::vector<std::string>& rest = *fields;
    // Field 22 of the line (starttime, clock ticks after boot) is the 20th after the name.
    if (rest.size() < 20) return std::nullopt;
    uint64_t ticks;
    try {
        ticks = std::stoull(rest[19]);
    } catch (...) {
        return std::nullopt;
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    auto boot = bootTimeSeconds();
    if (hz <= 0 || !boot) return std::nullopt;
    const auto perTick = static_cast<uint64_t>(hz);
    return *boot * 1'000'000ull + ticks / perTick * 1'000'000ull + ticks % perTick * 1'000'000ull / perTick;
}

std::optional<std::string> processExecutablePath(pid_t pid) {
    if (pid < 1) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() >= (1u << 20)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace norvel2
