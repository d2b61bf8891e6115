#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Norvel2Platform/Dispatch/Clock.h"

namespace norvel2 {

// The child could not be started; `code` is the errno of the failed step.
class ChildProcessError : public std::runtime_error {
public:
    ChildProcessError(const std::string& message, int code) : std::runtime_error(message), code(code) {}
    int code;
};

struct ChildProcessOptions {
    // Started directly with this argument vector (the executable is argv[0]), never through a
    // shell, so no argument is ever interpreted.
    std::string executable;
    std::vector<std::string> arguments;
    // Bytes kept of standard output and of standard error each; the rest is read and dropped,
    // so a talkative child never blocks on a full pipe.
    std::size_t outputLimit = 1 << 20;
    // The clock the waits on the child count on.
    std::shared_ptr<Clock> clock = systemClock();
};

// How a child ended and what it wrote.
struct ChildProcessOutcome {
    pid_t pid = 0;
    std::optional<int> exitStatus;         // set when it exited on its own
    std::optional<int> terminationSignal;  // set when a signal ended it
    bool timedOut = false;                 // runChildProcess: the time limit passed and it was terminated
    bool killed = false;                   // runChildProcess: it outlived the grace period and got SIGKILL
    std::string standardOutput;
    std::string standardError;
    bool outputTruncated = false;  // either stream went past the limit

    bool succeeded() const { return exitStatus == 0 && !timedOut; }
};

// One running child process. Standard input reads /dev/null; standard output and standard
// error are captured through pipes; no other descriptor of ours reaches it; it starts with
// default signal handling and an empty signal mask, as leader of a process group of its own,
// so signals reach whatever it started too. A watcher thread collects its output and reaps it
// with waitpid as soon as it ends, whether or not anyone still holds the handle: no zombie is
// left behind. All members may be called from any thread.
class ChildProcess {
public:
    // Throws ChildProcessError when the child cannot be started (missing executable, ...).
    static std::shared_ptr<ChildProcess> launch(const ChildProcessOptions& options);

    // Kills the child (and its group) if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Stays valid after the end, for reports; never signalled once the child is reaped.
    pid_t pid() const;

    // True until the child has really ended and been reaped (a zombie still counts as running).
    bool isRunning() const;

    // SIGTERM to the child's group: asks it to end. Does nothing once it has ended.
    void terminate();
    // SIGKILL to the child's group. Does nothing once it has ended.
    void kill();

    // Waits until the child has ended and its output is collected, or until `deadline`
    // (uptime nanoseconds on the options' clock) has come; true when it has ended.
    bool waitUntil(uint64_t deadline);
    // The same for at most `timeout` of the time this process runs, counted on the options'
    // clock (a RunningTimeBound): a stop of ours is not taken for a child that does not end.
    bool waitForExit(std::chrono::nanoseconds timeout);

    // Waits for the end without a limit, then tells how it ended.
    ChildProcessOutcome outcome();

    struct State;

private:
    explicit ChildProcess(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// Runs a child to its end: after `timeLimit` it gets SIGTERM, after a further `grace` SIGKILL,
// both counted as waitForExit counts. Returns once it has been reaped. Throws ChildProcessError
// when it cannot be started.
ChildProcessOutcome runChildProcess(const ChildProcessOptions& options, std::chrono::nanoseconds timeLimit,
                                    std::chrono::nanoseconds grace = std::chrono::seconds(1));

}  // namespace norvel2
