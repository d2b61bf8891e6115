#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

namespace norvel2 {

// The workspace and process table of the simulated desktop. It starts with one process, this
// one (the real `getpid()`), and no applications. Every process has a start time in
// microseconds since the epoch, distinct from every earlier one, so a reused pid is told apart.
// Activation follows the desktop's clock: an application with an activation delay comes to
// the front once that much time has passed after `activate`.
// Log lines (area "applications"): "launch pid=P name=N", "relaunch pid=P", "quit pid=P",
// "activate pid=P" (or with " refused=notRunning"), "front pid=P", "front none", "wake".
class SimulatedApplications final : public Applications, public SimulatedDesktop::Component {
public:
    explicit SimulatedApplications(SimulatedDesktop& desktop);

    std::optional<RunningApplication> frontmostApplication() const override;
    std::optional<RunningApplication> runningApplication(pid_t pid) const override;
    std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) const override;
    bool activate(pid_t pid) override;
    std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) const override;
    std::shared_ptr<void> observeWake(std::function<void()> observer) override;
    std::optional<ProcessRecord> processRecord(pid_t pid) const override;
    ProcessProbe probeProcess(pid_t pid) const override;
    pid_t currentProcessIdentifier() const override;

    // --- Scripting ---

    struct ApplicationSpec {
        std::string name;  // localized name; empty gives none
        std::optional<std::string> bundleIdentifier;
        std::optional<pid_t> pid;                       // a free pid when absent
        std::optional<uint64_t> startedAtMicroseconds;  // a fresh start time when absent
        bool front = true;                              // comes to the front at once
    };
    // Starts an application; returns its pid. Throws std::invalid_argument when the pid is in use.
    pid_t launch(ApplicationSpec spec);
    pid_t launch(const std::string& name, std::optional<std::string> bundleIdentifier = std::nullopt,
                 bool front = true);
    // Ends the process (and its application). The application that was in front before it
    // comes back to the front when it was in front. `leaveZombie` keeps a zombie entry in the
    // process table (signal 0 still succeeds, as for an unreaped child).
    void quit(pid_t pid, bool leaveZombie = false);
    // Ends the process and starts a new one under the same pid with the same name and bundle
    // id and a new start time; its accessibility tree starts empty. Returns the new start time.
    uint64_t relaunch(pid_t pid);
    // A process without an application (a daemon, the main process). Returns its pid.
    pid_t addProcess(std::optional<pid_t> pid = std::nullopt,
                     std::optional<uint64_t> startedAtMicroseconds = std::nullopt);
    // The user brings the application to the front (immediate).
    void bringToFront(pid_t pid);
    // No application is in front (for example the desktop itself has the focus).
    void clearFront();
    // `activate` of this application takes effect only after `delay` on the desktop's clock.
    void setActivationDelay(pid_t pid, std::chrono::nanoseconds delay);
    // `activate` of this application is accepted but never brings it to the front.
    void setRefusesActivation(pid_t pid, bool refuses);
    void setProcessState(pid_t pid, bool zombie, bool exiting);
    // Signal 0 to this pid fails with EPERM, as for another user's process.
    void setProbeNotPermitted(pid_t pid, bool notPermitted);
    void setCurrentProcessIdentifier(pid_t pid);
    void install(const std::string& bundleIdentifier, const std::string& url);
    void uninstall(const std::string& bundleIdentifier);
    // The machine wakes from sleep: every wake observer is called on this thread.
    void wake();
    // The start time of a live process, in microseconds since the epoch.
    std::optional<uint64_t> startedAtMicroseconds(pid_t pid) const;

    // --- For other components (desktop mutex held) ---
    std::optional<pid_t> frontPidLocked() const;
    bool isApplicationLocked(pid_t pid) const;
    std::optional<RunningApplication> applicationLocked(pid_t pid) const;
    pid_t ownPidLocked() const { return ownPid_; }
    // The start time of the live (not zombie) process; identifies one incarnation of a pid.
    std::optional<uint64_t> incarnationLocked(pid_t pid) const;

private:
    struct Process {
        pid_t pid = 0;
        uint64_t startedAt = 0;
        bool zombie = false;
        bool exiting = false;
        bool probeNotPermitted = false;
        bool isApplication = false;
        std::optional<std::string> name;
        std::optional<std::string> bundleIdentifier;
        std::chrono::nanoseconds activationDelay{0};
        bool refusesActivation = false;
        uint64_t launchOrder = 0;
    };
    struct PendingActivation {
        pid_t pid;
        uint64_t startedAt;
        uint64_t due;
    };

    uint64_t freshStartTimeLocked();
    // The lowest free pid from `firstFreshPid` on, found without walking the whole table, so
    // staging many applications stays linear.
    pid_t freshPidLocked();
    void settleLocked() const;  // applies a due activation
    void makeFrontLocked(pid_t pid) const;
    RunningApplication snapshotLocked(const Process& process) const;

    SimulatedDesktop& desktop_;
    std::map<pid_t, Process> processes_;
    static constexpr pid_t firstFreshPid = 501;
    // Every pid from `firstFreshPid` up to `pidScan_` is taken but those in `freedPids_` (which
    // may also hold some taken again since).
    pid_t pidScan_ = firstFreshPid;
    std::set<pid_t> freedPids_;
    // Front last; each pid's place in it, so bringing one forward is no walk through all.
    mutable std::list<pid_t> activationOrder_;
    mutable std::unordered_map<pid_t, std::list<pid_t>::iterator> activationPlace_;
    mutable std::optional<pid_t> front_;
    mutable std::optional<PendingActivation> pending_;
    std::map<std::string, std::string> installed_;
    std::vector<std::weak_ptr<std::function<void()>>> wakeObservers_;
    pid_t ownPid_ = 0;
    uint64_t lastStartTime_ = 0;
    uint64_t launches_ = 0;
};

}  // namespace norvel2
