#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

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

void SimulatedDesktop::after(std::chrono::nanoseconds delay, std::function<void()> action) {
    if (manual_ == nullptr) {
        action();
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
