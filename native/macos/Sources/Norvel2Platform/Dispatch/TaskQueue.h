#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Norvel2Platform/Dispatch/Clock.h"

namespace norvel2 {

using Task = std::function<void()>;

// What timers need of a place that runs work: the serial queues, the global queue and the
// main run loop all offer it.
class TaskQueue {
public:
    virtual ~TaskQueue() = default;

    // Queues `task`; false when the queue has stopped and will run nothing more.
    // Throws std::system_error when the task needs a thread that cannot be made, or
    // std::bad_alloc when there is no memory to queue it. Either way nothing of the task stays
    // behind (it is not queued, no count was raised, no flag set), so the caller answers for it
    // at once, as for work that cannot be done; the same call may succeed later.
    virtual bool async(Task task) = 0;

    // Queues `task` to run once `clock()` reaches `deadline` (uptime nanoseconds).
    // Work with equal deadlines runs in the order it was queued. Returns and throws as `async`.
    virtual bool asyncAfter(uint64_t deadline, Task task) = 0;

    bool asyncAfter(std::chrono::nanoseconds delay, Task task) {
        return asyncAfter(deadlineAfter(*clock(), delay), std::move(task));
    }

    virtual std::shared_ptr<Clock> clock() const = 0;
};

// Names the calling thread; Linux keeps at most 15 bytes of it.
void setCurrentThreadName(const std::string& name);

}  // namespace norvel2
