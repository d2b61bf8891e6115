#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace norvel2::test {

// Collects events from any thread; tests wait for a count with a deadline.
class Recorder {
public:
    void add(std::string event) {
        // Notified under the lock: a waiter may destroy the recorder as soon as it sees the event.
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    bool waitForCount(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return events_.size() >= count; });
    }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

}  // namespace norvel2::test
