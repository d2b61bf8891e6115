#pragma once

// A helper lives only as long as the process that started it. The watch asks on a timer
// whether the main process still exists: while it does, `alive` runs (the place for the
// once-a-second reports); once it is gone, `gone` runs instead, on every tick until the
// helper has ended. Both run on the timer's queue, one at a time.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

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

// The watch of a helper's owner, as both helpers keep one: each tick calls `alive` or `gone` on
// `helper` while it lives, which the watch does not keep alive.
template <class Helper>
std::unique_ptr<ParentWatch> watchOwner(TaskQueue& queue, pid_t owner, std::function<bool(pid_t)> isAlive,
                                        std::weak_ptr<Helper> helper, void (Helper::*alive)(), void (Helper::*gone)()) {
    auto call = [&helper](void (Helper::*member)()) -> Task {
        return [helper, member] {
            if (auto self = helper.lock()) ((*self).*member)();
        };
    };
    ParentWatch::Options options;
    options.queue = &queue;
    options.owner = owner;
    options.isAlive = std::move(isAlive);
    options.alive = call(alive);
    options.gone = call(gone);
    return std::make_unique<ParentWatch>(std::move(options));
}

}  // namespace norvel2
