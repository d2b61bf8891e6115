#pragma once

// The one way a helper ends, shared by both helpers. Any thread may ask for it, with the exit
// status (or the signal the process dies of) and an optional line for standard error; no thread
// ends the process on its own.
//
// The first request wins and the request returns at once: the end runs on a thread of its own,
// made with the path (a loop that may also host the owner watch), so an end needs no thread and
// no memory it may not get. A step that fails is noted ("UNCAUGHT_ERROR:exit:...") and the end
// goes on.
//
// The helper sets the end's steps while it starts, then says so (`wired`); from then on they
// never change, so the end reads them without a lock. An end asked for before that (a request,
// a signal) is held, in order, until the wiring is done or `bound` of running time has passed;
// one whose wiring never comes ends with its line and status alone. In order:
// 1. The seal, on the thread that asks (or, asked during the wiring, on the end's thread once it
//    is done): nothing queued for the main thread may start a paste or a copy any more.
// 2. The steps that need the output still open (the inference helper's unload behind its queued
//    work, whose answers still go out).
// 3. The output closes: later messages are dropped unwritten, those already queued still go out.
//    Without steps of 2 it closes at once, with the seal.
// 4. The give-back of what the helper holds of the user's, on the main thread (the clipboard
//    transaction has no lock, so only that thread may touch it), queued behind the main thread's
//    work (or, with no memory to queue it, woken through a descriptor the main loop has watched
//    since the start). The end waits for it within `bound` of running time:
//    a process stopped and continued meanwhile (a debugger, a machine short of memory) does not
//    count the stop against the main thread. A main thread wedged past the bound gets no more
//    say. A give-back that has begun by then (late: the main thread was busy) gets
//    `giveBackLimit` more, its own longest wait. One that has not begun, or has not finished
//    within that, is noted: "CLIPBOARD_GIVE_BACK_TIMEOUT", so the loss is on record.
// 5. Held set-up is waited for (EndHold, within `bound`), then the last steps run.
// 6. The line, then the frames and lines already queued get their patience to go out, and the
//    process ends (`end`, by default _exit or the signal again with its default action).
//
// Every bound counts running time on the one clock the path is given.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/RunLoop.h"
#include "Norvel2Platform/Dispatch/Semaphore.h"

namespace norvel2 {

class FrameWriter;

class ExitPath {
public:
    struct Ending {
        int status = 0;  // the exit status, when `signal` is 0
        int signal = 0;  // dies of this signal, raised again with its default action

        // The status a parent reads: `status`, or 128 plus the signal when the process dies of one.
        int waitStatus() const { return signal != 0 ? 128 + signal : status; }
    };

    struct Options {
        // The loop whose thread gives back; none: nothing is given back on a main thread.
        RunLoop* mainLoop = nullptr;
        std::shared_ptr<Clock> clock;  // none: the system clock
        // The give-back may wait up to 1.5 s for the target's read of a paste; the rest is the
        // main thread's time to come to it. Also the wait for the wiring and for held set-up.
        std::chrono::nanoseconds bound = std::chrono::seconds(2);
        // The longest a give-back that has begun may take (its wait for the target's read).
        std::chrono::nanoseconds giveBackLimit = std::chrono::nanoseconds::zero();
        // Ends the process; none: endProcess. Tests record.
        std::function<void(const Ending&)> end;
        std::function<void(std::string_view line)> diagnostic;  // none: standard error
        // Signals that end the helper through the path, which then dies of them.
        std::vector<int> signals;
    };

    // Starts the end's own thread ("Norvel2.end"); throws when it cannot be made, so a helper
    // that cannot end cannot start either. Made before the main loop runs.
    static std::shared_ptr<ExitPath> make(Options options);
    ~ExitPath();

    ExitPath(const ExitPath&) = delete;
    ExitPath& operator=(const ExitPath&) = delete;

    // Set while the helper starts, before `wired`.
    // Gives back what the helper holds of the user's; main thread, bounded by itself.
    void setGiveBack(std::function<void()> giveBack);
    // Run first, on the thread that asks for the end: stops every new write to the user's
    // pasteboard. Thread-safe and quick.
    void setSeal(std::function<void()> seal);
    // Main thread, once an orderly stop has given back by itself (and sealed): an end that
    // begins later, on any thread, has nothing left to wait for.
    void markGivenBack() noexcept;
    // Closed when the output closes; its lock is held at the end. Must outlive the process's end.
    void setOutput(FrameWriter* output);
    // A step that needs the output still open, run on the end's thread before it closes.
    void addStepBeforeOutputCloses(std::function<void(const Ending&)> step);
    // A quick, thread-safe step run just before the end.
    void addLastStep(std::function<void()> step);
    // Every step above is set: an end asked for meanwhile runs now. Called once the helper's
    // start has returned or failed, on the thread that wired; later calls change nothing.
    void wired() noexcept;

    // While one is held, an end that has begun waits (within `bound`) before its last steps:
    // set-up that creates something and registers its removal as a last step holds one across
    // both, so no end falls between them. Taken once a wired end has begun, it waits for that
    // end; during the wiring no end gets that far.
    class EndHold {
    public:
        explicit EndHold(ExitPath& path);
        ~EndHold();
        EndHold(const EndHold&) = delete;
        EndHold& operator=(const EndHold&) = delete;

    private:
        ExitPath& path_;
    };

    // Asks for the end; returns at once, true when this request is the one that begins it. Later
    // requests change nothing.
    bool exit(int status, std::optional<std::string_view> line = std::nullopt) noexcept;
    // The same with death by a signal as a possible ending: how a forwarded signal ends the
    // helper, on the end's thread.
    bool exit(Ending ending, std::optional<std::string_view> line = std::nullopt) noexcept;

    bool exiting() const noexcept;
    // True on the end's own thread, which cannot wait for an end it would have to run.
    bool onEndThread() const noexcept;

    // The end's own thread, idle until an end: the place for a watch whose verdict may be the
    // end (the owner's death), so that watch needs no thread of its own. Its work must be short.
    TaskQueue& queue() noexcept;

    // For a thread that must not go on once it has asked for the end (a helper's main after its
    // input ended, a failing thread): it waits here until the end thread ends the process. The
    // process's main thread runs the main loop meanwhile, so the give-back is served; no other
    // thread ever runs it (a main thread that does not come is the end's bound's to cover).
    [[noreturn]] void waitForEnd() noexcept;

private:
    enum class GiveBack { waiting, running, done, abandoned };
    // What the end's descriptor carries besides a signal's number.
    static constexpr unsigned char requested = 0;

    explicit ExitPath(Options options);

    // True for the first request; it then has the end's thread run the end.
    bool claim(Ending ending, std::optional<std::string_view> line) noexcept;
    // Under the lock, once wired: true for the one caller that is to run the seal, with the
    // output to close at once when no step still answers.
    bool takeSealLocked(FrameWriter*& closeNow) noexcept;
    // The seal, then the output closed at once when no step still answers.
    void seal(FrameWriter* closeNow) noexcept;
    void woken() noexcept;
    void runEnd() noexcept;
    // Main thread: runs the give-back unless it has run or was given up.
    void giveBackOnMain() noexcept;
    bool waitWithin(const std::function<bool()>& done) noexcept;
    bool waitWithin(std::chrono::nanoseconds bound, const std::function<bool()>& done) noexcept;
    void changed() noexcept;

    RunLoop* mainLoop_;
    const std::shared_ptr<Clock> clock_;
    const std::chrono::nanoseconds bound_;
    const std::chrono::nanoseconds giveBackLimit_;
    std::function<void(const Ending&)> end_;
    std::function<void(std::string_view)> diagnostic_;
    std::vector<int> signals_;
    // Signalled at every change a waiting end looks for; its timed waits follow `clock_`.
    Semaphore changes_;
    int wakeRead_ = -1;   // the end's loop watches it: a request or a signal
    int wakeWrite_ = -1;  // written by requests and by the signal handler
    Task giveBackItem_;   // made up front, queued for the main loop when the end comes
    int mainRead_ = -1;   // watched by the main loop: the give-back is asked for
    int mainWrite_ = -1;
    RunLoop::WatchID mainWatch_ = 0;
    std::shared_ptr<RunLoop> loop_;  // "Norvel2.end"
    std::thread thread_;

    mutable std::mutex mutex_;
    std::vector<std::function<void(const Ending&)>> stepsBeforeClose_;
    std::vector<std::function<void()>> lastSteps_;
    std::function<void()> giveBack_;
    std::function<void()> seal_;
    FrameWriter* output_ = nullptr;
    int holds_ = 0;
    bool claimed_ = false;
    bool wired_ = false;
    bool sealed_ = false;  // the seal has run (on the asking thread, or the end's)
    bool ran_ = false;
    Ending ending_;
    // The line, kept without memory of its own: an end may come when there is none to have.
    std::array<char, 256> line_{};
    std::size_t lineLength_ = 0;
    bool hasLine_ = false;
    GiveBack state_ = GiveBack::waiting;
};

// Ends the process as `ending` says: _exit with the status, or death by the signal with its
// default action, as if no handler had been installed.
[[noreturn]] void endProcess(const ExitPath::Ending& ending) noexcept;

}  // namespace norvel2
