#pragma once

// The system helper's one way to end. Any thread may ask for it, with the exit status (or
// the signal the process dies of) and an optional failure line; no thread ends the process
// on its own.
//
// The first request wins. It seals the pasteboard on its own thread at once (nothing queued for
// the main thread may start a paste or a copy any more), closes the output (later messages are
// dropped unwritten, those already queued still go out), has
// the user's clipboard items that a paste set aside given back on the main thread — the
// clipboard transaction has no lock, so only that thread may touch it — and waits for that
// within `bound` of running time: a process stopped and continued meanwhile (a debugger, a
// machine short of memory) does not count the stop against the main thread. Then it runs the
// last steps (the test control's socket goes), writes the failure line, gives the frames and
// lines already queued their patience to go out, and ends the process.
//
// Later requests never end the process. On any other thread they wait until the first one
// has ended it. On the main thread they give back in its place when it is still waiting for
// the main thread, then wait too; while the main thread runs the give-back itself (a message
// that failed in one of its run-loop slices) they return at once, and the message is dropped.
//
// A main thread wedged past the bound (stuck in a platform call) gets no more say: the
// process ends without the give-back and writes "CLIPBOARD_GIVE_BACK_TIMEOUT" first, so the
// loss is on record; nothing else may touch the transaction in its place.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Norvel2Host/FrameWriter.h"
#include "Norvel2Platform/Dispatch/RunLoop.h"
#include "Norvel2Platform/Dispatch/Semaphore.h"

namespace norvel2 {

class ExitPath : public std::enable_shared_from_this<ExitPath> {
public:
    struct Ending {
        int status = 0;                   // the exit status, when `signal` is 0
        int signal = 0;                   // dies of this signal, raised again with its default action
        std::optional<std::string> line;  // written to standard error just before the end

        // The status a parent reads: `status`, or 128 plus the signal when the process dies of one.
        int waitStatus() const { return signal != 0 ? 128 + signal : status; }
    };

    struct Options {
        RunLoop* mainLoop = nullptr;  // none: the process's main loop; the bound runs on its clock
        // The give-back may wait up to 1.5 s for the target's read of a paste; the rest is the
        // main thread's time to come to it.
        std::chrono::nanoseconds bound = std::chrono::seconds(2);
        // Ends the process; none: writes the line, then _exit or the signal again. Tests record.
        std::function<void(const Ending&)> end;
        std::function<void(std::string_view line)> diagnostic;  // none: standard error
    };

    // Owned by a shared_ptr. Made on the main thread: the thread that runs the main loop, or that made this object
    // while the loop is not running yet.
    ExitPath();
    explicit ExitPath(Options options);

    // Gives back what the helper holds of the user's; main thread, bounded by itself.
    void setGiveBack(std::function<void()> giveBack);
    // Run first, on the thread that begins the exit: stops every new write to the user's
    // pasteboard. Thread-safe and quick.
    void setSeal(std::function<void()> seal);
    // Main thread, once an orderly stop has given back by itself (and sealed): an exit that
    // begins later, on any thread, has nothing left to wait for.
    void markGivenBack() noexcept;
    // Closed when the exit begins; its lock is held at the end. Must outlive the process's end.
    void setOutput(FrameWriter* output);
    // A quick, thread-safe step run just before the end.
    void addLastStep(std::function<void()> step);

    // While one is held, an exit that has begun waits (within `bound`) before its last steps:
    // set-up that creates something and registers its removal as a last step holds one across
    // both, so no end falls between them. Taken once an end has begun, it waits for that end.
    class EndHold {
    public:
        explicit EndHold(ExitPath& path);
        ~EndHold();
        EndHold(const EndHold&) = delete;
        EndHold& operator=(const EndHold&) = delete;

    private:
        ExitPath& path_;
    };

    // Never returns, unless `end` does (tests) or the message that failed is dropped (above).
    void exit(int status, std::optional<std::string> line = std::nullopt) noexcept;
    void exitBySignal(int signal) noexcept;

    bool exiting() const noexcept;

    // Every signal that would end the process (processEndingSignals) but those in `taken`
    // ends the helper through `path`, which then dies of it; handled on a thread of their own
    // so a busy main thread cannot hold them up. Lasts for the rest of the process.
    static void watchTerminationSignals(std::shared_ptr<ExitPath> path, const std::vector<int>& taken = {});

private:
    enum class GiveBack { waiting, running, done, abandoned };

    void begin(Ending ending) noexcept;
    void later() noexcept;
    bool onMain() const;
    // Main thread: runs the give-back unless it has run or was given up.
    void giveBackOnMain() noexcept;
    void finish(Ending ending, bool timedOut) noexcept;
    void parkUntilEnded() noexcept;

    RunLoop& mainLoop_;
    const std::thread::id mainThread_;
    const std::chrono::nanoseconds bound_;
    std::function<void(const Ending&)> end_;
    std::function<void(std::string_view)> diagnostic_;
    const std::shared_ptr<Semaphore> gaveBack_;

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::condition_variable holdsReleased_;
    int holds_ = 0;
    std::function<void()> giveBack_;
    std::function<void()> seal_;
    FrameWriter* output_ = nullptr;
    std::vector<std::function<void()>> lastSteps_;
    bool claimed_ = false;
    bool hasEnded_ = false;
    GiveBack state_ = GiveBack::waiting;
};

}  // namespace norvel2
