#include "Norvel2Platform/Dispatch/GlobalQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"

namespace norvel2 {
namespace {

// Lives until the process ends (never destroyed), so detached workers never outlive it.
struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    size_t idle = 0;

    void worker() {
        setCurrentThreadName("Norvel2.global");
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (tasks.empty()) {
                ++idle;
                const bool woken = wake.wait_for(lock, std::chrono::seconds(10), [this] { return !tasks.empty(); });
                --idle;
                if (!woken) return;
            }
            Task task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                reportCaughtError("Norvel2.global", std::current_exception());
            }
            task = nullptr;
            lock.lock();
        }
    }
};

Pool& pool() {
    static Pool* const instance = new Pool();
    return *instance;
}

// Holds timed global work until its deadline, then hands it to the pool.
SerialQueue& scheduler() {
    static SerialQueue* const instance = new SerialQueue("Norvel2.timers");
    return *instance;
}

}  // namespace

GlobalQueue& GlobalQueue::shared() {
    static GlobalQueue* const instance = new GlobalQueue();
    return *instance;
}

bool GlobalQueue::async(Task task) {
    if (!task) return true;
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> guard(p.mutex);
        p.tasks.push_back(std::move(task));
        // Idle workers each take one item; start a thread for whatever they cannot cover. Made
        // under the lock, so no worker takes the item before it is known that it has a thread:
        // without one, the item goes again and the caller answers for it.
        if (p.tasks.size() > p.idle) {
            try {
                std::thread([&p] { p.worker(); }).detach();
            } catch (...) {
                p.tasks.pop_back();
                throw;
            }
        }
    }
    p.wake.notify_one();
    return true;
}

bool GlobalQueue::asyncAfter(uint64_t deadline, Task task) {
    if (!task) return true;
    return scheduler().asyncAfter(deadline, [task = std::move(task)]() mutable {
        // Due now, and no thread to run it on: the caller has long returned, so it runs here,
        // late rather than never (timed global work is short: a deadline's cancel).
        try {
            GlobalQueue::shared().async(task);
        } catch (...) {
            task();
        }
    });
}

std::shared_ptr<Clock> GlobalQueue::clock() const { return systemClock(); }

}  // namespace norvel2
