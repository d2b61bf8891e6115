#pragma once

#include "Norvel2Platform/Dispatch/TaskQueue.h"

namespace norvel2 {

// Independent work that may run side by side: a pool of threads that grows when every
// thread is busy (blocking work never starves another item) and shrinks when idle.
// `async` never returns false (the queue never stops); it throws, with nothing queued, when every
// worker is busy and no thread can be made for the task. Timed work has the thread of its
// schedule once armed: due while no worker can be made, it runs on that thread.
class GlobalQueue final : public TaskQueue {
public:
    // The process-wide queue; it runs on the system clock and is never destroyed.
    static GlobalQueue& shared();

    bool async(Task task) override;
    bool asyncAfter(uint64_t deadline, Task task) override;
    using TaskQueue::asyncAfter;
    std::shared_ptr<Clock> clock() const override;

private:
    GlobalQueue() = default;
};

}  // namespace norvel2
