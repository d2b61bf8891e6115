#include "Norvel2Platform/Dispatch/SerialQueue.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"

namespace norvel2 {
namespace {
thread_local const void* currentSerialQueue = nullptr;
}

struct SerialQueue::State {
    std::string label;
    std::shared_ptr<Clock> clock;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> ready;
    std::multimap<uint64_t, Task> delayed;  // equal keys keep insertion order
    bool stopping = false;
    bool started = false;  // the thread starts with the first item: a queue that gets none costs no thread
    std::thread thread;
    std::shared_ptr<void> clockObservation;

    static void run(const std::shared_ptr<State>& self);
    // Called with `mutex` held.
    static void startLocked(const std::shared_ptr<State>& self);
};

void SerialQueue::State::startLocked(const std::shared_ptr<State>& self) {
    if (self->started) return;
    self->thread = std::thread([self] { State::run(self); });
    self->started = true;
}

void SerialQueue::State::run(const std::shared_ptr<State>& self) {
    setCurrentThreadName(self->label);
    currentSerialQueue = self.get();
    std::unique_lock<std::mutex> lock(self->mutex);
    for (;;) {
        const uint64_t now = self->clock->uptimeNanoseconds();
        while (!self->delayed.empty() && self->delayed.begin()->first <= now) {
            self->ready.push_back(std::move(self->delayed.begin()->second));
            self->delayed.erase(self->delayed.begin());
        }
        if (!self->ready.empty()) {
            Task task = std::move(self->ready.front());
            self->ready.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                // A failing item must not take the queue's thread down with it.
                reportCaughtError(self->label, std::current_exception());
            }
            task = nullptr;  // release captures outside the lock
            lock.lock();
            continue;
        }
        if (self->stopping) break;
        if (self->delayed.empty()) {
            self->wake.wait(lock);
        } else if (auto delay = self->clock->realDelayUntil(self->delayed.begin()->first)) {
            self->wake.wait_for(lock, *delay);
        } else {
            self->wake.wait(lock);
        }
    }
    auto dropped = std::move(self->delayed);
    lock.unlock();
    dropped.clear();
    currentSerialQueue = nullptr;
}

SerialQueue::SerialQueue(std::string label, std::shared_ptr<Clock> clock) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    state_->clock = clock ? std::move(clock) : systemClock();
    std::weak_ptr<State> weak = state_;
    state_->clockObservation = state_->clock->observeAdvance([weak] {
        if (auto state = weak.lock()) {
            { std::lock_guard<std::mutex> guard(state->mutex); }
            state->wake.notify_all();
        }
    });
}

SerialQueue::~SerialQueue() { stop(); }

void SerialQueue::startThread() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (!state_->stopping) State::startLocked(state_);
}

bool SerialQueue::async(Task task) {
    if (!task) return true;
    auto state = state_;  // the item may end the queue's life before this returns
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        if (state->stopping) return false;
        State::startLocked(state);
        state->ready.push_back(std::move(task));
    }
    state->wake.notify_all();
    return true;
}

bool SerialQueue::asyncAfter(uint64_t deadline, Task task) {
    if (!task) return true;
    auto state = state_;  // the item may end the queue's life before this returns
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        if (state->stopping) return false;
        State::startLocked(state);
        state->delayed.emplace(deadline, std::move(task));
    }
    state->wake.notify_all();
    return true;
}

std::shared_ptr<Clock> SerialQueue::clock() const { return state_->clock; }

void SerialQueue::stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->stopping = true;
        thread = std::move(state_->thread);
    }
    state_->wake.notify_all();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        // The thread owns the state it runs on and ends by itself after this item.
        thread.detach();
    } else {
        thread.join();
    }
}

bool SerialQueue::isCurrent() const { return currentSerialQueue == state_.get(); }

const std::string& SerialQueue::label() const { return state_->label; }

}  // namespace norvel2
