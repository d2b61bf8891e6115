#pragma once

// A helper lives only as long as the process that started it. The watch asks on a timer
// whether the main process still exists: while it does, `alive` runs (the place for the
// once-a-second reports); once it is gone, `gone` runs instead, on every tick until the
// helper has ended. Both run on the timer's queue, one at a time.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>

#include "Norvel2Platform/Dispatch/RepeatingTimer.h"
#include "Norvel2Platform/Dispatch/TaskQueue.h"

namespace norvel2 {

class ParentWatch {
public:
    struct Options {
        TaskQueue* queue = nullptr;  // runs the ticks; must outlive the watch's last tick
        pid_t owner = 0;
        std::chrono::nanoseconds interval = std::chrono::seconds(1);
        std::function<bool(pid_t)> isAlive;  // none: the signal-0 test, only ESRCH counts as gone
        Task alive;
        Task gone;
    };

    explicit ParentWatch(Options options);
    ~ParentWatch();  // cancel()

    ParentWatch(const ParentWatch&) = delete;
    ParentWatch& operator=(const ParentWatch&) = delete;

    // The first tick comes one interval after this.
    void start();
    // No tick starts after this returns. Any thread.
    void cancel();

private:
    std::unique_ptr<RepeatingTimer> timer_;
};

}  // namespace norvel2
