#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

#include <condition_variable>
#include <thread>

namespace norvel2 {

std::shared_ptr<SimulatedDesktop> SimulatedDesktop::make(std::shared_ptr<Clock> clock) {
    std::shared_ptr<SimulatedDesktop> desktop(new SimulatedDesktop(std::move(clock)));
    if (desktop->manual_ != nullptr) {
        std::weak_ptr<SimulatedDesktop> weak = desktop;
        desktop->advanceToken_ = desktop->clock_->observeAdvance([weak] {
            if (auto strong = weak.lock()) strong->runDue();
        });
    }
    return desktop;
}

// Runs the later actions of a desktop on a clock that moves by itself, each once its time has
// come. The thread shares this state, so the desktop may go while an action runs (even from
// inside it, when the action held the desktop's last owner).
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
            const uint64_t now = clock->uptimeNanoseconds();
            if (due.begin()->first > now) {
                wake.wait_for(lock, std::chrono::nanoseconds(due.begin()->first - now));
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
    if (manual_ == nullptr) {
        if (delay <= std::chrono::nanoseconds::zero()) {
            action();
            return;
        }
        std::lock_guard<std::mutex> guard(laterMutex_);
        if (!laterThread_) {
            laterThread_ = std::make_shared<LaterThread>();
            laterThread_->clock = clock_;
            laterThread_->thread = std::thread([state = laterThread_] { state->run(); });
        }
        {
            std::lock_guard<std::mutex> stateGuard(laterThread_->mutex);
            laterThread_->due.emplace(deadlineAfter(*clock_, delay), std::move(action));
        }
        laterThread_->wake.notify_all();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(laterMutex_);
        later_.emplace(deadlineAfter(*clock_, delay), std::move(action));
    }
    runDue();  // a delay of zero or less is due now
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

SimulatedDesktop::SimulatedDesktop(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
    manual_ = dynamic_cast<ManualClock*>(clock_.get());
}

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
    if (manual_ != nullptr) {
        manual_->advance(delay);
    } else {
        std::this_thread::sleep_for(delay);
    }
}

void SimulatedDesktop::log(const std::string& area, const std::string& text) {
    LogEntry entry{now(), area, text};
    std::lock_guard<std::mutex> guard(logMutex_);
    log_.push_back(std::move(entry));
    while (log_.size() > logLimit_) log_.pop_front();
}

void SimulatedDesktop::setLogLimit(size_t limit) {
    std::lock_guard<std::mutex> guard(logMutex_);
    logLimit_ = limit;
    while (log_.size() > logLimit_) log_.pop_front();
}

std::vector<SimulatedDesktop::LogEntry> SimulatedDesktop::logEntries() const {
    std::lock_guard<std::mutex> guard(logMutex_);
    return std::vector<LogEntry>(log_.begin(), log_.end());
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
