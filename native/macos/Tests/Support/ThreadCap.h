#pragma once

// A cap on the threads of one running process, set and lifted at any moment: the process is
// moved into a pids cgroup of its own (the cgroup-v1 pids controller below /sys/fs/cgroup/pids,
// in the cgroup of the test) whose limit refuses every new thread while the cap holds
// (clone fails with EAGAIN), whoever the process runs as. Root only; where it cannot be had,
// `unavailable` says why, for a test to skip with.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace norvel2::test {

class ThreadCap {
public:
    static constexpr const char* pidsMount = "/sys/fs/cgroup/pids";

    // Why no cap can be had here, or none when it can.
    static std::optional<std::string> unavailable() {
        if (::geteuid() != 0) return "only root can move a process into a pids cgroup of its own";
        if (!std::filesystem::exists(std::filesystem::path(pidsMount) / "cgroup.procs")) {
            return std::string("no cgroup-v1 pids controller is mounted at ") + pidsMount;
        }
        return std::nullopt;
    }

    // Moves `pid` into a fresh cgroup; nothing is refused until `refuse`.
    explicit ThreadCap(pid_t pid) : pid_(pid) {
        static int made = 0;
        parent_ = std::filesystem::path(pidsMount) / ownPidsCgroup().relative_path();
        group_ = parent_ / ("norvel2-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
        std::filesystem::create_directory(group_);
        ok_ = write(group_ / "cgroup.procs", std::to_string(pid_));
    }

    ~ThreadCap() {
        allow();
        // Back to where it came from (it may have ended), so the cgroup can go.
        write(parent_ / "cgroup.procs", std::to_string(pid_));
        std::error_code ignored;
        std::filesystem::remove(group_, ignored);
    }

    ThreadCap(const ThreadCap&) = delete;
    ThreadCap& operator=(const ThreadCap&) = delete;

    // The process is in the cgroup.
    bool ok() const { return ok_; }
    // No new thread from now on (the limit is below what the process has).
    bool refuse() { return write(group_ / "pids.max", "1"); }
    // Threads can be had again.
    bool allow() { return write(group_ / "pids.max", "max"); }

private:
    // This process's place in the pids hierarchy ("/" outside any).
    static std::filesystem::path ownPidsCgroup() {
        std::ifstream in("/proc/self/cgroup");
        for (std::string line; std::getline(in, line);) {
            // "<id>:<controllers>:<path>"
            const auto first = line.find(':');
            const auto second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            std::stringstream controllers(line.substr(first + 1, second - first - 1));
            for (std::string controller; std::getline(controllers, controller, ',');) {
                if (controller == "pids") return line.substr(second + 1);
            }
        }
        return "/";
    }

    static bool write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream out(file);
        out << text << std::flush;
        return static_cast<bool>(out);
    }

    pid_t pid_;
    std::filesystem::path parent_;
    std::filesystem::path group_;
    bool ok_ = false;
};

}  // namespace norvel2::test
