/*
 * Timers built on `RunLoop::asyncAfter`. A shared `Pending` record holds the loop, interval,
 * repeat flag, validity and action, and each queued block keeps it alive. `LoopTimer` only points
 * to it. `invalidate`, also run by the destructor, clears the validity flag and drops the action,
 * so blocks already queued fire into a no-op.
 */
#include "Norvel2System/Paste/LoopTimer.h"

namespace norvel2 {

struct LoopTimer::Pending {
    RunLoop* loop;
    std::chrono::nanoseconds interval;
    bool repeats;
    bool valid = true;
    std::shared_ptr<Task> action;
};

namespace {

void fire(const std::shared_ptr<LoopTimer::Pending>& pending);

void schedule(const std::shared_ptr<LoopTimer::Pending>& pending) {
    pending->loop->asyncAfter(pending->interval, [pending] { fire(pending); });
}

void fire(const std::shared_ptr<LoopTimer::Pending>& pending) {
    if (!pending->valid) return;
    auto action = pending->action;  // the action may invalidate its own timer while it runs
    if (pending->repeats) {
        // The next block is queued before the action runs, so intervals count from each firing. If
        // the action invalidates its timer, the block already queued sees `valid` false and the
        // chain ends.
        schedule(pending);
    } else {
        // A one-shot is spent before its action runs, so `valid()` reads false inside the action.
        pending->valid = false;
        pending->action.reset();
    }
    if (action && *action) (*action)();
}

std::shared_ptr<LoopTimer::Pending> start(RunLoop& loop, std::chrono::nanoseconds interval, bool repeats, Task action) {
    auto pending = std::make_shared<LoopTimer::Pending>();
    pending->loop = &loop;
    pending->interval = interval;
    pending->repeats = repeats;
    pending->action = std::make_shared<Task>(std::move(action));
    schedule(pending);
    return pending;
}

}  // namespace

std::shared_ptr<LoopTimer> LoopTimer::once(RunLoop& loop, std::chrono::nanoseconds after, Task action) {
    return std::shared_ptr<LoopTimer>(new LoopTimer(start(loop, after, false, std::move(action))));
}

std::shared_ptr<LoopTimer> LoopTimer::repeating(RunLoop& loop, std::chrono::nanoseconds interval, Task action) {
    return std::shared_ptr<LoopTimer>(new LoopTimer(start(loop, interval, true, std::move(action))));
}

LoopTimer::~LoopTimer() { invalidate(); }

void LoopTimer::invalidate() {
    // `pending_` outlives this `LoopTimer` while any block still holds it, so clearing it here
    // reaches those blocks.
    pending_->valid = false;
    pending_->action.reset();
}

bool LoopTimer::valid() const { return pending_->valid; }

}  // namespace norvel2
