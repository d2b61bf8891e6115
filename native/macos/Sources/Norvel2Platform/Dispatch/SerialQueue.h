#pragma once

#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "Norvel2Platform/Dispatch/DispatchError.h"
#include "Norvel2Platform/Dispatch/TaskQueue.h"

namespace norvel2 {

// Runs work one item at a time, in the order it was queued, on one thread of its own that
// carries the queue's label as its name. The thread comes with the first item (or startThread)
// and stays until stop(): while it cannot be made, `async` and `asyncAfter` throw and queue
// nothing; false means only that the queue has stopped.
class SerialQueue final : public TaskQueue {
public:
    explicit SerialQueue(std::string label, std::shared_ptr<Clock> clock = systemClock());
    ~SerialQueue() override;  // stop()

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Makes the queue's thread now instead of with the first item, so work queued later needs no
    // new thread. Throws when it cannot be made.
    void startThread();

    bool async(Task task) override;
    bool asyncAfter(uint64_t deadline, Task task) override;
    using TaskQueue::asyncAfter;
    std::shared_ptr<Clock> clock() const override;

    // Runs `body` on the queue and waits for it, returning its value or rethrowing its error.
    // Throws DispatchError instead of deadlocking when called from the queue's own thread,
    // and when the queue has stopped.
    template <class Body>
    auto sync(Body&& body) -> std::invoke_result_t<Body&> {
        using Result = std::invoke_result_t<Body&>;
        if (isCurrent()) throw DispatchError("sync called on the queue's own thread: " + label());
        auto job = std::make_shared<std::packaged_task<Result()>>(std::forward<Body>(body));
        auto done = job->get_future();
        if (!async([job] { (*job)(); })) throw DispatchError("queue has stopped: " + label());
        return done.get();
    }

    // Runs everything queued so far that is due (work waiting on a later deadline is dropped),
    // refuses new work and joins the thread. Called from the queue's own thread it only asks
    // the thread to finish after the current item.
    void stop();

    bool isCurrent() const;
    const std::string& label() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace norvel2
