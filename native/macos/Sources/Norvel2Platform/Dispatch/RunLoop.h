#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Norvel2Platform/Dispatch/DispatchError.h"
#include "Norvel2Platform/Dispatch/TaskQueue.h"

namespace norvel2 {

// The main thread's loop: work posted from any thread, timed work and watched file
// descriptors, all run one at a time on the thread that runs the loop, in the order posted.
// `runFor` may be called from inside an item, so a wait on the main thread keeps timers and
// posted work going.
class RunLoop final : public TaskQueue {
public:
    using WatchID = uint64_t;
    // Called with the poll events that occurred (POLLIN, POLLHUP, ...).
    using FileHandler = std::function<void(short events)>;

    explicit RunLoop(std::shared_ptr<Clock> clock = systemClock());
    ~RunLoop() override;

    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The process's main loop (system clock, never destroyed).
    static RunLoop& main();

    bool async(Task task) override;  // never refuses; needs no thread (throws only std::bad_alloc)
    bool asyncAfter(uint64_t deadline, Task task) override;
    using TaskQueue::asyncAfter;
    std::shared_ptr<Clock> clock() const override;

    // Calls `handler` on the loop's thread while `fd` has any of `events` (poll flags).
    // The handler must not block; it is called again while the condition persists.
    WatchID watch(int fd, short events, FileHandler handler);
    void unwatch(WatchID id);

    // Runs until stop(). A stop() that came while the loop was not running makes the next
    // run or runFor return at once.
    void run();

    // Runs the loop for `slice` on its clock, or until stop(); work that is due when the
    // slice ends still runs before it returns. Throws DispatchError when another thread is
    // running the loop.
    void runFor(std::chrono::nanoseconds slice);

    // Ends the innermost runFor and the run() around it. Any thread.
    void stop();

    // True on the thread that is running the loop right now.
    bool isCurrent() const;

private:
    struct State;
    void runUntil(uint64_t end, bool forever);
    std::shared_ptr<State> state_;
};

}  // namespace norvel2
