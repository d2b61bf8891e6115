#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvel2 {

// One running application as the workspace reports it: a snapshot, copied freely.
struct RunningApplication {
    pid_t processIdentifier = 0;
    std::optional<std::string> localizedName;
    std::optional<std::string> bundleIdentifier;

    bool operator==(const RunningApplication&) const = default;
};

// One entry of the kernel's process table (what a KERN_PROC_PID query gives).
struct ProcessRecord {
    pid_t pid = 0;
    int64_t startSeconds = 0;       // start time since the epoch: whole seconds ...
    int64_t startMicroseconds = 0;  // ... and the microseconds within that second
    bool zombie = false;            // the process has ended and waits for its parent
    bool exiting = false;           // the process is on its way out
};

// The result of signal 0 sent to a process.
enum class ProcessProbe {
    exists,         // the signal could be sent
    noSuchProcess,  // ESRCH
    notPermitted,   // EPERM: the process exists but belongs to someone else
};

// The workspace and the process table: running applications, the front application,
// activation, the wake notice, installed applications, and the processes behind them.
// Thread rules: every operation may be called from any thread. Wake observers are called on
// the thread that delivers the notice (the main thread on a real desktop); they must not
// call `observeWake` or drop their own token from inside the call.
class Applications {
public:
    virtual ~Applications() = default;

    // The application in front, if any.
    virtual std::optional<RunningApplication> frontmostApplication() const = 0;
    // The running application with that process id, if any.
    virtual std::optional<RunningApplication> runningApplication(pid_t pid) const = 0;
    // Every running application with that bundle id, in launch order.
    virtual std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) const = 0;
    // Asks the application to come to the front (no options). True when the request was
    // made; the application may come to the front later, or not at all: poll the front
    // application to know.
    virtual bool activate(pid_t pid) = 0;
    // Where an application with that bundle id is installed; none when it is not.
    virtual std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) const = 0;
    // Calls `observer` each time the machine wakes from sleep, while the token lives.
    virtual std::shared_ptr<void> observeWake(std::function<void()> observer) = 0;

    // The process table entry of `pid`; none when no such process exists.
    virtual std::optional<ProcessRecord> processRecord(pid_t pid) const = 0;
    // Signal 0 to `pid`.
    virtual ProcessProbe probeProcess(pid_t pid) const = 0;
    // This process's own id.
    virtual pid_t currentProcessIdentifier() const = 0;
};

}  // namespace norvel2
