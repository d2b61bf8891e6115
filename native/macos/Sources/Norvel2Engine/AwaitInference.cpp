/*
 * Keeps a process-wide pool of detached threads that run queued jobs. runOnInferenceBridge queues
 * a job under the mutex, first adding a thread when the idle count does not exceed the queue
 * length, then wakes one waiter. startInferenceBridge makes one thread if none is idle. Each
 * thread takes the front job, counts itself busy, runs the job unlocked, reports any exception
 * under "inference-bridge", and counts itself idle again.
 */
#include "Norvel2Engine/AwaitInference.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Dispatch/TaskQueue.h"

namespace norvel2 {

namespace {

struct InferenceBridge {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;

    static InferenceBridge& shared() {
        // Lives as long as the process: its threads never end.
        static auto* bridge = new InferenceBridge();
        return *bridge;
    }

    // Called with `mutex` held.
    void addThread() {
        std::thread([this] { serve(); }).detach();
        ++idle;
    }

    void serve() {
        setCurrentThreadName("Norvel2.bridge");
        std::unique_lock lock(mutex);
        for (;;) {
            ready.wait(lock, [&] { return !jobs.empty(); });
            auto job = std::move(jobs.front());
            jobs.pop_front();
            --idle;
            lock.unlock();
            try {
                job();
            } catch (...) {
                reportCaughtError("inference-bridge", std::current_exception());
            }
            job = nullptr;
            lock.lock();
            ++idle;
        }
    }
};

}  // namespace

void detail::runOnInferenceBridge(std::function<void()> job) {
    auto& bridge = InferenceBridge::shared();
    {
        std::lock_guard lock(bridge.mutex);
        // With 1 idle thread and 1 job already queued, 1 <= 1 adds a thread, so each queued job
        // has a thread to take it.
        if (bridge.idle <= bridge.jobs.size()) bridge.addThread();
        bridge.jobs.push_back(std::move(job));
    }
    bridge.ready.notify_one();
}

void startInferenceBridge() {
    auto& bridge = InferenceBridge::shared();
    std::lock_guard lock(bridge.mutex);
    if (bridge.idle == 0) bridge.addThread();
}

}  // namespace norvel2
