#pragma once

// A cgroup of the test's own in the pids hierarchy (version 1, mounted at /sys/fs/cgroup/pids):
// once the tasks in it reach its limit, no process in it can make a thread (clone fails with
// EAGAIN), and the test lowers and raises that limit whenever it likes. Only root may make one.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace norvel2::test {

class PidsCgroup {
public:
    // A new cgroup without a limit, or none with the reason it cannot be had here in `reason`.
    static std::unique_ptr<PidsCgroup> make(std::string& reason) {
        const std::filesystem::path hierarchy = "/sys/fs/cgroup/pids";
        if (::geteuid() != 0) {
            reason = "only root may make a cgroup";
            return nullptr;
        }
        static std::atomic<int> made{0};
        const auto path = hierarchy / ("norvel2-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
        if (::mkdir(path.c_str(), 0755) != 0) {
            reason = "no pids cgroup can be made under " + hierarchy.string() + ": " + std::strerror(errno);
            return nullptr;
        }
        return std::unique_ptr<PidsCgroup>(new PidsCgroup(path));
    }

    // The processes in it must have ended; a process that has just ended may take a moment to
    // leave it.
    ~PidsCgroup() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::rmdir(path_.c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    PidsCgroup(const PidsCgroup&) = delete;
    PidsCgroup& operator=(const PidsCgroup&) = delete;

    // The command line that runs `command` (a program and its arguments) in this cgroup: a shell
    // joins it and executes the program in its own place, so the program's process is in it
    // from its first instruction on.
    std::vector<std::string> joining(const std::vector<std::string>& command) const {
        std::vector<std::string> line = {"/bin/sh", "-c",
                                         "echo 0 > '" + (path_ / "cgroup.procs").string() + "' && exec \"$@\"", "sh"};
        line.insert(line.end(), command.begin(), command.end());
        return line;
    }

    // No new thread once `tasks` threads (of every process in it together) exist.
    void limit(std::size_t tasks) { write("pids.max", std::to_string(tasks)); }
    void lift() { write("pids.max", "max"); }
    std::size_t tasks() const {
        std::ifstream in(path_ / "pids.current");
        std::size_t count = 0;
        if (!(in >> count)) throw std::runtime_error("reading " + (path_ / "pids.current").string());
        return count;
    }

private:
    explicit PidsCgroup(std::filesystem::path path) : path_(std::move(path)) {}

    void write(const char* file, const std::string& value) {
        std::ofstream out(path_ / file);
        out << value << std::flush;
        if (!out) throw std::runtime_error("writing " + (path_ / file).string());
    }

    std::filesystem::path path_;
};

}  // namespace norvel2::test
