/*
 * Keeps a table of simulated processes keyed by pid and answers the workspace and process-table
 * queries from it, with every public method taking the desktop's mutex and every `Locked` helper
 * expecting it already held. Each process gets a start time that rises strictly with each one
 * handed out, so a pid reused later is a different incarnation. `activate` only records one
 * pending activation with a due time; `settleLocked` applies it lazily whenever the front
 * application is read. A list of pids in activation order, front last, lets `quit` hand the front
 * back to the previous application. Wake observers are held weakly and called outside the mutex.
 */
#include "Norvel2Platform/Applications/SimulatedApplications.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace norvel2 {

namespace {
std::string describe(pid_t pid) { return "pid=" + std::to_string(pid); }
}  // namespace

// The table starts with this process under the real `getpid()`, as a plain process and not an
// application, so `runningApplication` answers none for it.
SimulatedApplications::SimulatedApplications(SimulatedDesktop& desktop) : desktop_(desktop) {
    ownPid_ = getpid();
    Process own;
    own.pid = ownPid_;
    own.startedAt = freshStartTimeLocked();
    processes_[ownPid_] = own;
}

// Converts the desktop clock to microseconds since the epoch and forces it above the last value
// handed out: two calls at the same clock reading give T and then T+1.
uint64_t SimulatedApplications::freshStartTimeLocked() {
    uint64_t at = static_cast<uint64_t>(SimulatedDesktop::epochSecondsAtBoot) * 1'000'000 + desktop_.now() / 1000;
    if (at <= lastStartTime_) at = lastStartTime_ + 1;
    lastStartTime_ = at;
    return at;
}

// Freed pids are reused lowest first; a freed pid that was taken again under an explicit pid is
// dropped here. The returned pid stays in `freedPids_` until a later call finds it taken and
// erases it.
pid_t SimulatedApplications::freshPidLocked() {
    while (!freedPids_.empty()) {
        const pid_t pid = *freedPids_.begin();
        if (processes_.count(pid) == 0) return pid;
        freedPids_.erase(freedPids_.begin());  // taken again under its own number
    }
    // The map is ordered, so this walks only the run of consecutive taken pids at `pidScan_`. With
    // 501 and 502 taken and `pidScan_` at 501, it steps to 503 and returns 503.
    for (auto it = processes_.lower_bound(pidScan_); it != processes_.end() && it->first == pidScan_; ++it) ++pidScan_;
    return pidScan_;
}

// `splice` moves the existing list node to the end without invalidating the iterator kept in
// `activationPlace_`; a pid seen for the first time is appended.
void SimulatedApplications::makeFrontLocked(pid_t pid) const {
    front_ = pid;
    if (auto found = activationPlace_.find(pid); found != activationPlace_.end()) {
        activationOrder_.splice(activationOrder_.end(), activationOrder_, found->second);
    } else {
        activationPlace_.emplace(pid, activationOrder_.insert(activationOrder_.end(), pid));
    }
}

// The pending activation is dropped before the checks, so one that finds its process gone, a
// zombie or a different incarnation, compared by start time, is discarded and never retried.
void SimulatedApplications::settleLocked() const {
    if (!pending_ || desktop_.now() < pending_->due) return;
    PendingActivation pending = *pending_;
    pending_.reset();
    auto it = processes_.find(pending.pid);
    if (it == processes_.end() || it->second.zombie || it->second.startedAt != pending.startedAt) return;
    makeFrontLocked(pending.pid);
    desktop_.log("applications", "front " + describe(pending.pid));
}

RunningApplication SimulatedApplications::snapshotLocked(const Process& process) const {
    return RunningApplication{process.pid, process.name, process.bundleIdentifier};
}

// Settling first makes a due activation visible to every reader of the front; this runs from const
// methods, hence the mutable members.
std::optional<pid_t> SimulatedApplications::frontPidLocked() const {
    settleLocked();
    return front_;
}

bool SimulatedApplications::isApplicationLocked(pid_t pid) const {
    auto it = processes_.find(pid);
    return it != processes_.end() && it->second.isApplication && !it->second.zombie;
}

std::optional<RunningApplication> SimulatedApplications::applicationLocked(pid_t pid) const {
    if (!isApplicationLocked(pid)) return std::nullopt;
    return snapshotLocked(processes_.at(pid));
}

// A zombie still has a table entry but counts as no live incarnation here.
std::optional<uint64_t> SimulatedApplications::incarnationLocked(pid_t pid) const {
    auto it = processes_.find(pid);
    if (it == processes_.end() || it->second.zombie) return std::nullopt;
    return it->second.startedAt;
}

std::optional<RunningApplication> SimulatedApplications::frontmostApplication() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    auto pid = frontPidLocked();
    if (!pid) return std::nullopt;
    return snapshotLocked(processes_.at(*pid));
}

std::optional<RunningApplication> SimulatedApplications::runningApplication(pid_t pid) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    if (!isApplicationLocked(pid)) return std::nullopt;
    return snapshotLocked(processes_.at(pid));
}

// The map is ordered by pid, so matches are sorted by `launchOrder` afterwards; a relaunch takes a
// new launch number and moves that application to the end.
std::vector<RunningApplication> SimulatedApplications::runningApplications(const std::string& bundleIdentifier) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    std::vector<const Process*> found;
    for (const auto& [pid, process] : processes_) {
        if (process.isApplication && !process.zombie && process.bundleIdentifier == bundleIdentifier) {
            found.push_back(&process);
        }
    }
    std::sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->launchOrder < b->launchOrder; });
    std::vector<RunningApplication> result;
    for (auto* process : found) result.push_back(snapshotLocked(*process));
    return result;
}

// Only one activation can be pending: a new request replaces an earlier one for any application.
// Settling at once makes a zero delay take effect immediately; with a 200 ms delay requested at 1
// s, the front changes at the first read from 1.2 s on. A refusing application gets `true` and no
// pending entry.
bool SimulatedApplications::activate(pid_t pid) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    if (!isApplicationLocked(pid)) {
        desktop_.log("applications", "activate " + describe(pid) + " refused=notRunning");
        return false;
    }
    const Process& process = processes_.at(pid);
    desktop_.log("applications", "activate " + describe(pid));
    if (process.refusesActivation) return true;
    pending_ = PendingActivation{pid, process.startedAt,
                                 desktop_.now() + static_cast<uint64_t>(process.activationDelay.count())};
    settleLocked();
    return true;
}

std::optional<std::string> SimulatedApplications::urlForApplication(const std::string& bundleIdentifier) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    auto it = installed_.find(bundleIdentifier);
    if (it == installed_.end()) return std::nullopt;
    return it->second;
}

// The caller's token is the only strong reference; the list keeps a weak one, so dropping the
// token ends the calls and `wake` later prunes the dead entry.
std::shared_ptr<void> SimulatedApplications::observeWake(std::function<void()> observer) {
    auto shared = std::make_shared<std::function<void()>>(std::move(observer));
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    wakeObservers_.push_back(shared);
    return shared;
}

// Splits the microsecond start time: 12'345'678 gives 12 seconds and 345678 microseconds. Zombies
// still yield a record, with `zombie` set.
std::optional<ProcessRecord> SimulatedApplications::processRecord(pid_t pid) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    const Process& process = it->second;
    ProcessRecord record;
    record.pid = pid;
    record.startSeconds = static_cast<int64_t>(process.startedAt / 1'000'000);
    record.startMicroseconds = static_cast<int64_t>(process.startedAt % 1'000'000);
    record.zombie = process.zombie;
    record.exiting = process.exiting;
    return record;
}

// Zero and negative pids always answer no such process. Zombies, which stay in the table, answer
// that they exist.
ProcessProbe SimulatedApplications::probeProcess(pid_t pid) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    if (pid < 1) return ProcessProbe::noSuchProcess;
    auto it = processes_.find(pid);
    if (it == processes_.end()) return ProcessProbe::noSuchProcess;
    return it->second.probeNotPermitted ? ProcessProbe::notPermitted : ProcessProbe::exists;
}

pid_t SimulatedApplications::currentProcessIdentifier() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return ownPid_;
}

// An explicit pid must be positive and unused; an explicit start time is taken as given and does
// not advance `lastStartTime_`. Launching in front cancels any pending activation and takes the
// front at once.
pid_t SimulatedApplications::launch(ApplicationSpec spec) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    const pid_t pid = spec.pid ? *spec.pid : freshPidLocked();
    if (pid < 1 || processes_.count(pid) != 0) throw std::invalid_argument("pid in use: " + std::to_string(pid));
    Process process;
    process.pid = pid;
    process.startedAt = spec.startedAtMicroseconds.value_or(freshStartTimeLocked());
    process.isApplication = true;
    if (!spec.name.empty()) process.name = spec.name;
    process.bundleIdentifier = spec.bundleIdentifier;
    process.launchOrder = ++launches_;
    processes_[pid] = process;
    desktop_.log("applications", "launch " + describe(pid) + " name=" + spec.name);
    if (spec.front) {
        pending_.reset();
        makeFrontLocked(pid);
        desktop_.log("applications", "front " + describe(pid));
    }
    return pid;
}

pid_t SimulatedApplications::launch(const std::string& name, std::optional<std::string> bundleIdentifier, bool front) {
    ApplicationSpec spec;
    spec.name = name;
    spec.bundleIdentifier = std::move(bundleIdentifier);
    spec.front = front;
    return launch(std::move(spec));
}

// An unknown pid is ignored. A zombie keeps its table entry, so probes and records still see it,
// but it no longer counts as a running application. A removed pid goes to `freedPids_` only when
// it lies in the range `freshPidLocked` has scanned. If it was in front, the last remaining pid in
// activation order takes the front, or none when the order is empty.
void SimulatedApplications::quit(pid_t pid, bool leaveZombie) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    auto it = processes_.find(pid);
    if (it == processes_.end()) return;
    if (leaveZombie) {
        it->second.zombie = true;
    } else {
        processes_.erase(it);
        if (pid >= firstFreshPid && pid < pidScan_) freedPids_.insert(pid);
    }
    if (auto found = activationPlace_.find(pid); found != activationPlace_.end()) {
        activationOrder_.erase(found->second);
        activationPlace_.erase(found);
    }
    if (pending_ && pending_->pid == pid) pending_.reset();
    desktop_.log("applications", "quit " + describe(pid));
    if (front_ == pid) {
        front_.reset();
        if (!activationOrder_.empty()) {
            front_ = activationOrder_.back();
            desktop_.log("applications", "front " + describe(*front_));
        }
    }
}

// Keeps the pid, name, bundle id and scripted settings, revives a zombie and changes only the
// incarnation (start time) and launch number; the front and the activation order are left as they
// were. Throws for an unknown pid.
uint64_t SimulatedApplications::relaunch(pid_t pid) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    auto it = processes_.find(pid);
    if (it == processes_.end()) throw std::invalid_argument("no process " + std::to_string(pid));
    Process& process = it->second;
    process.startedAt = freshStartTimeLocked();
    process.zombie = false;
    process.exiting = false;
    process.launchOrder = ++launches_;
    if (pending_ && pending_->pid == pid) pending_.reset();
    desktop_.log("applications", "relaunch " + describe(pid));
    return process.startedAt;
}

// Added as a plain process: never listed as an application, never in the activation order.
pid_t SimulatedApplications::addProcess(std::optional<pid_t> pid, std::optional<uint64_t> startedAtMicroseconds) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    const pid_t chosen = pid ? *pid : freshPidLocked();
    if (chosen < 1 || processes_.count(chosen) != 0) {
        throw std::invalid_argument("pid in use: " + std::to_string(chosen));
    }
    Process process;
    process.pid = chosen;
    process.startedAt = startedAtMicroseconds.value_or(freshStartTimeLocked());
    processes_[chosen] = process;
    return chosen;
}

// Overrides any pending activation, so a delayed `activate` cannot later take the front back.
void SimulatedApplications::bringToFront(pid_t pid) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    if (!isApplicationLocked(pid)) throw std::invalid_argument("no application " + std::to_string(pid));
    pending_.reset();
    makeFrontLocked(pid);
    desktop_.log("applications", "front " + describe(pid));
}

// The activation order is kept, so a later quit of an application that has since come to the front
// still falls back along it.
void SimulatedApplications::clearFront() {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    pending_.reset();
    front_.reset();
    desktop_.log("applications", "front none");
}

void SimulatedApplications::setActivationDelay(pid_t pid, std::chrono::nanoseconds delay) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    auto it = processes_.find(pid);
    if (it != processes_.end()) it->second.activationDelay = delay;
}

void SimulatedApplications::setRefusesActivation(pid_t pid, bool refuses) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    auto it = processes_.find(pid);
    if (it != processes_.end()) it->second.refusesActivation = refuses;
}

void SimulatedApplications::setProcessState(pid_t pid, bool zombie, bool exiting) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    auto it = processes_.find(pid);
    if (it == processes_.end()) return;
    it->second.zombie = zombie;
    it->second.exiting = exiting;
}

void SimulatedApplications::setProbeNotPermitted(pid_t pid, bool notPermitted) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    auto it = processes_.find(pid);
    if (it != processes_.end()) it->second.probeNotPermitted = notPermitted;
}

// An unknown pid is first added as a plain process with a fresh start time, so records and probes
// find it.
void SimulatedApplications::setCurrentProcessIdentifier(pid_t pid) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    if (processes_.count(pid) == 0) {
        Process process;
        process.pid = pid;
        process.startedAt = freshStartTimeLocked();
        processes_[pid] = process;
    }
    ownPid_ = pid;
}

void SimulatedApplications::install(const std::string& bundleIdentifier, const std::string& url) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    installed_[bundleIdentifier] = url;
}

void SimulatedApplications::uninstall(const std::string& bundleIdentifier) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    installed_.erase(bundleIdentifier);
}

// The live observers are copied under the mutex and called after it is released, so an observer
// may use operations that take the desktop mutex. The copies hold strong references, so an
// observer whose token is dropped after the copy is still called this once.
void SimulatedApplications::wake() {
    std::vector<std::shared_ptr<std::function<void()>>> observers;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        for (auto it = wakeObservers_.begin(); it != wakeObservers_.end();) {
            if (auto observer = it->lock()) {
                observers.push_back(std::move(observer));
                ++it;
            } else {
                it = wakeObservers_.erase(it);
            }
        }
    }
    desktop_.log("applications", "wake");
    for (auto& observer : observers) (*observer)();
}

std::optional<uint64_t> SimulatedApplications::startedAtMicroseconds(pid_t pid) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return incarnationLocked(pid);
}

}  // namespace norvel2
