#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

#include <condition_variable>
#include <thread>

#include "Norvel2Platform/Dispatch/RunningTimeBound.h"
#include "Norvel2Platform/Dispatch/Semaphore.h"

namespace norvel2 {

std::shared_ptr<SimulatedDesktop> SimulatedDesktop::make(std::shared_ptr<Clock> clock) {
    std::shared_ptr<SimulatedDesktop> desktop(new SimulatedDesktop(std::move(clock)));
    // Only a clock moved by hand calls back; one that moves by itself gives no token.
    std::weak_ptr<SimulatedDesktop> weak = desktop;
    desktop->advanceToken_ = desktop->clock_->observeAdvance([weak] {
        if (auto strong = weak.lock()) strong->runDue();
    });
    return desktop;
}

// Runs the later actions of a desktop whose clock tells how long to sleep for them, each once
// its time has come. The thread shares this state, so the desktop may go while an action runs
// (even from inside it, when the action held the desktop's last owner).
struct SimulatedDesktop::LaterThread {
    std::shared_ptr<Clock> clock;
    std::mutex mutex;
    std::condition_variable wake;
    std::multimap<uint64_t, std::function<void()>> due;  // by due time, then order asked
    bool stopping = false;
    std::thread thread;

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            if (due.empty()) {
                wake.wait(lock);
                continue;
            }
            const auto sleep = clock->realDelayUntil(due.begin()->first);
            if (!sleep) {  // not a clock that moves by itself: after() leaves none here
                wake.wait(lock);
                continue;
            }
            if (sleep->count() > 0) {
                wake.wait_for(lock, *sleep);
                continue;
            }
            auto action = std::move(due.begin()->second);
            due.erase(due.begin());
            lock.unlock();
            action();
            action = nullptr;  // what it held goes before the lock is taken again
            lock.lock();
        }
    }

    void stop() {
        std::multimap<uint64_t, std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopping = true;
            dropped.swap(due);
        }
        wake.notify_all();
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    }
};

void SimulatedDesktop::after(std::chrono::nanoseconds delay, std::function<void()> action) {
    if (delay <= std::chrono::nanoseconds::zero()) {
        action();
        return;
    }
    const uint64_t due = deadlineAfter(*clock_, delay);
    std::lock_guard<std::mutex> guard(laterMutex_);
    if (!clock_->realDelayUntil(due)) {
        later_.emplace(due, std::move(action));  // the advance that passes `due` runs it
        return;
    }
    if (!laterThread_) {
        // Kept only once its thread runs: a call that could not make it throws, and the next
        // call tries again rather than queueing for a thread that never came.
        auto state = std::make_shared<LaterThread>();
        state->clock = clock_;
        state->thread = std::thread([state] { state->run(); });
        laterThread_ = std::move(state);
    }
    {
        std::lock_guard<std::mutex> stateGuard(laterThread_->mutex);
        laterThread_->due.emplace(due, std::move(action));
    }
    laterThread_->wake.notify_all();
}

void SimulatedDesktop::runDue() {
    for (;;) {
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> guard(laterMutex_);
            if (later_.empty() || later_.begin()->first > now()) return;
            action = std::move(later_.begin()->second);
            later_.erase(later_.begin());
        }
        action();
    }
}

SimulatedDesktop::SimulatedDesktop(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

SimulatedDesktop::~SimulatedDesktop() {
    if (laterThread_) laterThread_->stop();
    // Taken out of the map before they go, so none is destroyed while the map still hands it out.
    std::map<std::type_index, std::unique_ptr<Component>> components;
    {
        std::lock_guard<std::recursive_mutex> guard(componentsMutex_);
        components.swap(components_);
    }
    components.clear();
}

void SimulatedDesktop::elapse(std::chrono::nanoseconds delay) {
    if (delay <= std::chrono::nanoseconds::zero()) return;
    RunningTimeBound bound(*clock_, delay);
    Semaphore pause(0, clock_);  // never signalled: each wait ends with the clock
    do {
        const std::chrono::nanoseconds ahead = bound.untilNextLook();
        const uint64_t look = bound.nextLook();
        std::vector<std::shared_ptr<ElapseObserver>> observers;
        {
            std::lock_guard<std::mutex> guard(elapseObserversMutex_);
            for (const auto& weak : elapseObservers_) {
                if (auto observer = weak.lock()) observers.push_back(std::move(observer));
            }
        }
        for (const auto& observer : observers) (*observer)(ahead);
        pause.waitUntil(look);
    } while (!bound.spent());
}

std::shared_ptr<void> SimulatedDesktop::observeElapse(std::function<void(std::chrono::nanoseconds ahead)> callback) {
    auto holder = std::make_shared<ElapseObserver>(std::move(callback));
    std::lock_guard<std::mutex> guard(elapseObserversMutex_);
    std::erase_if(elapseObservers_, [](const auto& weak) { return weak.expired(); });
    elapseObservers_.push_back(holder);
    return holder;
}

void SimulatedDesktop::log(const std::string& area, const std::string& text) {
    LogEntry entry{area, text};
    std::lock_guard<std::mutex> guard(logMutex_);
    log_.push_back(std::move(entry));
    while (log_.size() > logLimit_) log_.pop_front();
}

void SimulatedDesktop::setLogLimit(size_t limit) {
    std::lock_guard<std::mutex> guard(logMutex_);
    logLimit_ = limit;
    while (log_.size() > logLimit_) log_.pop_front();
}

std::vector<std::string> SimulatedDesktop::logOf(const std::string& area) const {
    std::lock_guard<std::mutex> guard(logMutex_);
    std::vector<std::string> texts;
    for (const auto& entry : log_) {
        if (area.empty() || entry.area == area) texts.push_back(entry.text);
    }
    return texts;
}

void SimulatedDesktop::clearLog() {
    std::lock_guard<std::mutex> guard(logMutex_);
    log_.clear();
}

}  // namespace norvel2
