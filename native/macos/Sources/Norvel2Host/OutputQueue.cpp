#include "Norvel2Host/OutputQueue.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/RunningTimeBound.h"
#include "Norvel2Platform/Dispatch/TaskQueue.h"

namespace norvel2 {

struct OutputQueue::State {
    Options options;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<void> clockObservation;  // wakes timed waits when a test moves the clock
    std::mutex mutex;
    std::condition_variable ready;  // an item came, or the thread is to stop
    std::condition_variable idle;   // an item went out, or the queue broke
    std::condition_variable ended;  // the thread has returned
    std::deque<std::string> items;
    std::size_t bytes = 0;
    uint64_t dropped = 0;
    bool started = false;
    bool writing = false;  // the thread is in the middle of an item
    bool broken = false;   // nothing more goes out
    bool stopping = false;
    bool threadEnded = false;
    bool threadGone = false;           // the thread failed: nothing is queued any more
    std::atomic<uint64_t> written{0};  // bytes the descriptor has taken, items cut short included

    bool settled() const { return (items.empty() || broken || threadGone) && !writing; }

    // Called with `mutex` held; false when no thread can be had.
    bool startLocked(const std::shared_ptr<State>& self) noexcept {
        if (threadGone) return false;
        if (started) return true;
        try {
            std::thread([self] { run(self); }).detach();
        } catch (...) {
            return false;
        }
        started = true;
        return true;
    }

    // Waits on `condition` until the bound's next look is due on the clock.
    void waitForNextLook(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                         const RunningTimeBound& bound) {
        if (const auto delay = clock->realDelayUntil(bound.nextLook())) {
            condition.wait_for(lock, *delay);
        } else {
            condition.wait(lock);
        }
    }

    void breakDown() {
        broken = true;
        items.clear();
        bytes = 0;
        idle.notify_all();
    }

    void append(std::string item) {
        bytes += item.size();
        items.push_back(std::move(item));
        ready.notify_one();
    }

    // Queues the notice for what was dropped, when it fits beside what waits with `room` more
    // bytes; false when it does not, so nothing taken later goes out ahead of it.
    bool noticeDropped(std::size_t room) {
        if (dropped == 0) return true;
        std::string notice = options.dropNotice(dropped);
        if (bytes + notice.size() + room > options.maximumBytes) return false;
        dropped = 0;
        append(std::move(notice));
        return true;
    }
};

OutputQueue::OutputQueue(Options options) : state_(std::make_shared<State>()) {
    State& state = *state_;
    state.options = std::move(options);
    state.clock = state.options.clock ? state.options.clock : systemClock();
    std::weak_ptr<State> weak = state_;
    state.clockObservation = state.clock->observeAdvance([weak] {
        if (auto shared = weak.lock()) {
            { std::lock_guard lock(shared->mutex); }
            shared->idle.notify_all();
            shared->ended.notify_all();
        }
    });
    if (state.options.threadAtStart && !state.startLocked(state_)) {
        throw std::system_error(EAGAIN, std::generic_category(), "no thread for " + state.options.threadName);
    }
}

OutputQueue::~OutputQueue() {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    if (!state.started) return;
    {
        RunningTimeBound bound(*state.clock, endPatience);
        while (!state.settled() && !bound.spent()) state.waitForNextLook(state.idle, lock, bound);
    }
    state.stopping = true;
    state.items.clear();
    state.ready.notify_all();
    // A thread stuck on a full pipe keeps only the shared state; it writes nothing more.
    RunningTimeBound bound(*state.clock, endPatience);
    while (!state.threadEnded && !bound.spent()) state.waitForNextLook(state.ended, lock, bound);
}

OutputQueue::Pushed OutputQueue::push(std::string bytes) noexcept {
    State& state = *state_;
    const bool counts = state.options.overflow == Overflow::dropCounted;
    std::lock_guard lock(state.mutex);
    if (state.broken || state.stopping) return counts ? Pushed::dropped : Pushed::refused;
    if (!state.startLocked(state_)) return Pushed::noThread;
    try {
        if (state.bytes + bytes.size() <= state.options.maximumBytes &&
            (!counts || state.noticeDropped(bytes.size()))) {
            state.append(std::move(bytes));
            return Pushed::queued;
        }
    } catch (...) {
        // No memory to queue with: the item cannot go out, as past the bound.
    }
    if (counts) {
        ++state.dropped;
        return Pushed::dropped;
    }
    state.breakDown();
    return Pushed::lost;
}

void OutputQueue::run(const std::shared_ptr<State>& shared) {
    State& state = *shared;
    setCurrentThreadName(state.options.threadName);
    for (;;) {
        std::string item;
        {
            std::unique_lock lock(state.mutex);
            state.ready.wait(lock, [&] { return state.stopping || !state.items.empty(); });
            if (state.stopping) break;
            item = std::move(state.items.front());
            state.items.pop_front();
            state.writing = true;
        }
        bool written = true;
        try {
            writeAll(state.options.output, item, state.written);
        } catch (...) {
            written = false;
        }
        bool failed = false;
        {
            std::unique_lock lock(state.mutex);
            state.bytes -= std::min(state.bytes, item.size());
            state.writing = false;
            if (!written) {
                failed = !state.stopping;
                state.breakDown();
            } else {
                try {
                    if (state.items.empty()) state.noticeDropped(0);
                } catch (...) {
                    // The notice found no memory. The failure leaves this thread, and nothing
                    // unwinds a thread a failure leaves: the lock is let go first, so the end's own
                    // line, and every writer's, still gets through (no thread: written directly).
                    state.threadGone = true;
                    state.threadEnded = true;
                    state.items.clear();
                    state.bytes = 0;
                    state.idle.notify_all();
                    state.ended.notify_all();
                    lock.unlock();
                    throw;
                }
                state.idle.notify_all();
            }
        }
        if (failed) {
            if (state.options.failed) {
                try {
                    state.options.failed();
                } catch (...) {
                    // Told to an end, which notes its own failures.
                }
            }
            break;
        }
    }
    std::lock_guard lock(state.mutex);
    state.threadEnded = true;
    state.ended.notify_all();
}

bool OutputQueue::drain(std::chrono::nanoseconds patience) noexcept {
    State& state = *state_;
    RunningTimeBound bound(*state.clock, patience);
    uint64_t seen = state.written.load();
    std::unique_lock lock(state.mutex);
    while (!state.settled()) {
        if (const uint64_t now = state.written.load(); now != seen) {
            seen = now;
            bound.restart();
        }
        if (bound.spent()) return false;
        state.waitForNextLook(state.idle, lock, bound);
    }
    return true;
}

void OutputQueue::holding(const std::function<void()>& work) noexcept {
    std::lock_guard lock(state_->mutex);
    try {
        work();
    } catch (...) {
        // `work` ends the process; nothing is left to report to.
    }
}

void OutputQueue::writeAll(int output, std::string_view bytes, std::atomic<uint64_t>& progress) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(output, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            progress.fetch_add(static_cast<uint64_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{.fd = output, .events = POLLOUT, .revents = 0};
            if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
        }
        throw std::system_error(written < 0 ? errno : EIO, std::generic_category(), "output write");
    }
}

}  // namespace norvel2
