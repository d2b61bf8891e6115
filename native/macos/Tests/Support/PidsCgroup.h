#pragma once

// A cgroup of the test's own in the pids hierarchy, below the test's own cgroup there: once the
// tasks in it reach its limit, no process in it can make a thread (clone fails with EAGAIN),
// whoever the process runs as, and the test lowers and lifts that limit whenever it likes. Only
// root may make one; where none can be had, `make` says why, for a test to skip with.

#include "Norvel2Platform/Process/CgroupHierarchy.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace norvel2::test {

class PidsCgroup {
public:
    // A new cgroup without a limit, or none with the reason it cannot be had here in `reason`.
    static std::unique_ptr<PidsCgroup> make(std::string& reason) {
        if (::geteuid() != 0) {
            reason = "only root may make a cgroup";
            return nullptr;
        }
        static std::atomic<int> made{0};
        for (const CgroupHierarchy& hierarchy : processCgroupHierarchies("pids")) {
            if (hierarchy.folders.empty()) continue;
            const std::filesystem::path parent = hierarchy.folders.front();
            const auto path = parent / ("norvel2-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
            if (::mkdir(path.c_str(), 0755) != 0) continue;
            if (std::filesystem::exists(path / "pids.max")) return std::unique_ptr<PidsCgroup>(new PidsCgroup(path));
            ::rmdir(path.c_str());
        }
        reason =
            "no pids cgroup can be made below this process's own (no pids controller, or its folder "
            "cannot be written)";
        return nullptr;
    }

    // Whatever is still in it goes back to the parent cgroup; a process that has just ended may
    // take a moment to leave it.
    ~PidsCgroup() {
        lift();
        std::istringstream procs(read("cgroup.procs"));
        for (pid_t pid = 0; procs >> pid;) writeTo(path_.parent_path() / "cgroup.procs", std::to_string(pid));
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

    // Moves the running process `pid`, with all its threads, into the cgroup.
    bool admit(pid_t pid) const { return writeTo(path_ / "cgroup.procs", std::to_string(pid)); }

    // No new thread once `tasks` threads (of every process in it together) exist; 1 refuses every
    // new thread of a process that has any.
    void limit(std::size_t tasks) { write("pids.max", std::to_string(tasks)); }
    void lift() { writeTo(path_ / "pids.max", "max"); }
    std::size_t tasks() const {
        std::size_t count = 0;
        if (!(std::istringstream(read("pids.current")) >> count)) {
            throw std::runtime_error("reading " + (path_ / "pids.current").string());
        }
        return count;
    }

private:
    explicit PidsCgroup(std::filesystem::path path) : path_(std::move(path)) {}

    static bool writeTo(const std::filesystem::path& file, const std::string& value) {
        std::ofstream out(file);
        out << value << std::flush;
        return static_cast<bool>(out);
    }
    void write(const char* file, const std::string& value) {
        if (!writeTo(path_ / file, value)) throw std::runtime_error("writing " + (path_ / file).string());
    }
    std::string read(const char* file) const {
        std::ifstream in(path_ / file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path path_;
};

}  // namespace norvel2::test
