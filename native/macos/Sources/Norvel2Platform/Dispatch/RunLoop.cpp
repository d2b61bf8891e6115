/*
 * Runs posted work, timed work and file-descriptor handlers on whichever thread calls run or
 * runFor, using ppoll with a self-pipe. Every post, watch change, stop and manual-clock advance
 * writes a byte to the pipe so that a sleeping ppoll returns. Each pass of runUntil first drains
 * ready items, then runs due timed items. It then sleeps until the earliest deadline, the slice
 * end or a wake, and finally calls handlers for descriptors that became ready. A shared State
 * outlives the RunLoop while a run or post is in progress, and depth and runner allow runFor to
 * nest on one thread.
 */
#include "Norvel2Platform/Dispatch/RunLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"

namespace norvel2 {

struct RunLoop::State {
    std::shared_ptr<Clock> clock;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::shared_ptr<void> clockObservation;

    std::mutex mutex;
    std::deque<Task> ready;
    // Keyed by deadline; items with equal deadlines keep insertion order, since emplace adds each
    // at the end of its equal range.
    std::multimap<uint64_t, Task> delayed;
    struct Watch {
        int fd;
        short events;
        // Shared so that a handler can be matched by pointer after ppoll, even if the watch was
        // removed and re-added meanwhile.
        std::shared_ptr<FileHandler> handler;
    };
    std::map<WatchID, Watch> watches;
    WatchID nextWatch = 1;
    bool stopRequested = false;
    std::thread::id runner;
    int depth = 0;
    // Raised after every ppoll, so an outer level can tell that a nested runFor polled again.
    uint64_t pollGeneration = 0;  // loop thread only

    ~State() {
        if (wakeRead >= 0) ::close(wakeRead);
        if (wakeWrite >= 0) ::close(wakeWrite);
    }

    void wake() const {
        const char byte = 1;
        // A full pipe already guarantees a wake-up.
        [[maybe_unused]] ssize_t n = ::write(wakeWrite, &byte, 1);
    }

    void drainWake() const {
        char buffer[64];
        // The pipe is non-blocking, so this empties it and stops; any number of wakes collapse
        // into one.
        while (::read(wakeRead, buffer, sizeof buffer) > 0) {}
    }
};

RunLoop::RunLoop(std::shared_ptr<Clock> clock) : state_(std::make_shared<State>()) {
    state_->clock = clock ? std::move(clock) : systemClock();
    int fds[2];
    // Non-blocking ends make wake() never block on a full pipe and let drainWake() stop when the
    // pipe is empty.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw DispatchError("run loop: no wake pipe");
    state_->wakeRead = fds[0];
    state_->wakeWrite = fds[1];
    std::weak_ptr<State> weak = state_;
    // The observer holds the State weakly, and the token is kept in State, so the registration
    // lasts exactly as long as the loop's state.
    state_->clockObservation = state_->clock->observeAdvance([weak] {
        if (auto state = weak.lock()) state->wake();
    });
}

RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
    static RunLoop* const instance = new RunLoop();
    return *instance;
}

bool RunLoop::async(Task task) {
    if (!task) return true;
    auto state = state_;  // the item may end the loop's life before this returns
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->ready.push_back(std::move(task));
    }
    state->wake();
    return true;
}

bool RunLoop::asyncAfter(uint64_t deadline, Task task) {
    if (!task) return true;
    auto state = state_;  // the item may end the loop's life before this returns
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->delayed.emplace(deadline, std::move(task));
    }
    state->wake();
    return true;
}

std::shared_ptr<Clock> RunLoop::clock() const { return state_->clock; }

RunLoop::WatchID RunLoop::watch(int fd, short events, FileHandler handler) {
    WatchID id;
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        // IDs start at 1 and only increase, so an ID is never reused while the loop exists.
        id = state_->nextWatch++;
        state_->watches.emplace(id, State::Watch{fd, events, std::make_shared<FileHandler>(std::move(handler))});
    }
    state_->wake();
    return id;
}

void RunLoop::unwatch(WatchID id) {
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->watches.erase(id);
    }
    state_->wake();
}

// The end value 0 is ignored, because `forever` skips every slice-end check.
void RunLoop::run() { runUntil(0, true); }

void RunLoop::runFor(std::chrono::nanoseconds slice) { runUntil(deadlineAfter(*state_->clock, slice), false); }

void RunLoop::stop() {
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->stopRequested = true;
    }
    state_->wake();
}

bool RunLoop::isCurrent() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->depth > 0 && state_->runner == std::this_thread::get_id();
}

void RunLoop::runUntil(uint64_t end, bool forever) {
    State& s = *state_;
    // Keeps the State alive even if an item destroys the RunLoop while it runs.
    auto keepAlive = state_;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        // Nesting is allowed only on the thread that is already running the loop.
        if (s.depth > 0 && s.runner != std::this_thread::get_id()) {
            throw DispatchError("run loop is already running on another thread");
        }
        s.runner = std::this_thread::get_id();
        ++s.depth;
    }
    struct Exit {
        State& s;
        bool forever;
        // Runs on every exit path, including an exception thrown by ppoll setup or a DispatchError
        // from a nested level.
        ~Exit() {
            std::lock_guard<std::mutex> guard(s.mutex);
            --s.depth;
            // A stop ends every nested level and is used up once the loop is left.
            if (forever || s.depth == 0) s.stopRequested = false;
        }
    } exit{s, forever};

    auto runOne = [](Task& task) {
        try {
            task();
        } catch (...) {
            // One failing item must not end the loop.
            reportCaughtError("run-loop", std::current_exception());
        }
        task = nullptr;
    };

    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<FileHandler>> handlers;
    for (;;) {
        // Read before the work below, so whatever was due when the slice ended still runs.
        const bool ending = !forever && s.clock->uptimeNanoseconds() >= end;
        // Posted work, one item at a time, so a nested runFor continues in the same order.
        for (;;) {
            Task task;
            {
                std::lock_guard<std::mutex> guard(s.mutex);
                // After a stop, remaining items stay queued for the next run.
                if (s.stopRequested || s.ready.empty()) break;
                task = std::move(s.ready.front());
                s.ready.pop_front();
            }
            runOne(task);
        }
        // Timed work that is due.
        for (;;) {
            Task task;
            {
                std::lock_guard<std::mutex> guard(s.mutex);
                // The clock is read for each item, so an item that takes time can make a later
                // deadline due in the same pass.
                if (s.stopRequested || s.delayed.empty() || s.delayed.begin()->first > s.clock->uptimeNanoseconds()) {
                    break;
                }
                task = std::move(s.delayed.begin()->second);
                s.delayed.erase(s.delayed.begin());
            }
            runOne(task);
        }
        // The slice ends only after both queues were drained, so work due at the slice end has
        // run.
        if (ending) return;

        std::optional<std::chrono::nanoseconds> wait;
        fds.clear();
        handlers.clear();
        fds.push_back(pollfd{s.wakeRead, POLLIN, 0});
        handlers.push_back(nullptr);
        {
            std::lock_guard<std::mutex> guard(s.mutex);
            if (s.stopRequested) return;
            if (!s.ready.empty()) {
                // Items posted by timed work or from other threads wait for no sleep.
                wait = std::chrono::nanoseconds(0);
            } else {
                // With run() and nothing timed, `until` stays at the maximum and `wait` stays
                // empty, so ppoll blocks until a wake. A manual clock likewise yields no timeout.
                uint64_t until = forever ? UINT64_MAX : end;
                if (!s.delayed.empty() && s.delayed.begin()->first < until) until = s.delayed.begin()->first;
                if (until != UINT64_MAX) wait = s.clock->realDelayUntil(until);
            }
            for (const auto& [id, w] : s.watches) {
                fds.push_back(pollfd{w.fd, w.events, 0});
                handlers.push_back(w.handler);
            }
        }

        timespec timeout{};
        if (wait) {
            // For example, 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
            timeout.tv_sec = static_cast<time_t>(wait->count() / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(wait->count() % 1'000'000'000);
        }
        const int n = ::ppoll(fds.data(), fds.size(), wait ? &timeout : nullptr, nullptr);
        const uint64_t generation = ++s.pollGeneration;
        // Zero is a timeout and a negative result is an error such as EINTR; either way the loop
        // re-reads the clock and runs its passes again.
        if (n <= 0) continue;  // timeout or EINTR: look at the clock again
        // The wake byte only interrupts the sleep; its work is picked up by the next pass.
        if (fds[0].revents != 0) s.drainWake();
        for (size_t i = 1; i < fds.size(); ++i) {
            // A nested runFor inside an earlier handler polled again; these results are stale.
            if (s.pollGeneration != generation) break;
            if (fds[i].revents == 0) continue;
            bool stillWatched = false;
            {
                std::lock_guard<std::mutex> guard(s.mutex);
                for (const auto& [id, w] : s.watches) {
                    // A handler removed by unwatch, whether here or in an earlier handler, is
                    // skipped even though ppoll reported its descriptor.
                    if (w.handler == handlers[i]) stillWatched = true;
                }
                if (s.stopRequested) return;
            }
            if (!stillWatched) continue;
            try {
                (*handlers[i])(fds[i].revents);
            } catch (...) {
                reportCaughtError("run-loop", std::current_exception());
            }
        }
    }
}

}  // namespace norvel2
