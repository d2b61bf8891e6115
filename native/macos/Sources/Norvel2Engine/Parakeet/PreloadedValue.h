#pragma once

#include "Norvel2Engine/Cancellation.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace norvel2 {

// Runs `body` on a thread of its own; throws (std::system_error) when no thread can be had.
using ThreadMaker = std::function<void(std::function<void()> body)>;

inline void makeDetachedThread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// A value that is loaded in the background and awaited on demand. One load runs at a time:
// start() and get() join the running load instead of starting another. The load runs on its
// own thread, independent of the holder's lock, and commits its value even when nobody
// waits; a load that release() abandoned still answers its waiters but is not kept.
// A load whose thread cannot be made leaves nothing behind (no load counted, none running):
// start() and get() throw the thread maker's error, and the next call begins anew.
template <typename T>
class PreloadedValue {
public:
    // A loader gets a stop token that release() triggers; it may stop early by throwing.
    using Loader = std::function<T(std::stop_token)>;

    // `makeThread` makes the thread of each load (none: a detached std::thread).
    explicit PreloadedValue(ThreadMaker makeThread = {})
        : makeThread_(makeThread ? std::move(makeThread) : ThreadMaker(makeDetachedThread)),
          shared_(std::make_shared<Shared>()) {}

    // Cancels a running load and waits for its thread, so no load outlives its holder.
    ~PreloadedValue() {
        release();
        std::unique_lock lock(shared_->mutex);
        shared_->idle.wait(lock, [&] { return shared_->running == 0; });
    }

    PreloadedValue(const PreloadedValue&) = delete;
    PreloadedValue& operator=(const PreloadedValue&) = delete;

    bool isHeld() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->value.has_value();
    }

    void start(Loader loader) {
        std::lock_guard lock(shared_->mutex);
        if (shared_->value || shared_->loading) return;
        taskLocked(std::move(loader));
    }

    // The held value, or the result of the running (or a new) load. While waiting, a stop
    // request on `caller` ends the wait with CancellationError; the load itself continues.
    T get(Loader loader, std::stop_token caller = {}) {
        std::shared_ptr<Load> load;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->value) return *shared_->value;
            load = taskLocked(std::move(loader));
        }
        return settle(load, caller);
    }

    void release() {
        std::lock_guard lock(shared_->mutex);
        if (shared_->loading) shared_->loading->stop.request_stop();
        shared_->loading.reset();
        shared_->value.reset();
    }

private:
    struct Load {
        std::stop_source stop;
        std::promise<T> promise;
        std::shared_future<T> result;
    };

    struct Shared {
        std::mutex mutex;
        // Told whenever a load thread ends, which is after its result is ready.
        std::condition_variable_any idle;
        std::optional<T> value;
        std::shared_ptr<Load> loading;
        int running = 0;  // load threads not yet finished
    };

    std::shared_ptr<Load> taskLocked(Loader loader) {
        if (shared_->loading) return shared_->loading;
        auto load = std::make_shared<Load>();
        load->result = load->promise.get_future().share();
        makeThread_([shared = shared_, load, loader = std::move(loader)]() mutable {
            {
                // The loader (and what it captured) is gone before the holder may be destroyed.
                Loader run = std::move(loader);
                try {
                    load->promise.set_value(run(load->stop.get_token()));
                } catch (...) {
                    load->promise.set_exception(std::current_exception());
                }
            }
            // Waits for the caller's lock, so the load is counted and current by then.
            std::lock_guard lock(shared->mutex);
            commitLocked(*shared, load);
            --shared->running;
            shared->idle.notify_all();
        });
        // Only a load whose thread runs is counted and current.
        shared_->loading = load;
        ++shared_->running;
        return load;
    }

    // Keeps a finished load's value only while that load is still the current one. Called
    // only once the load's result is ready.
    static void commitLocked(Shared& shared, const std::shared_ptr<Load>& load) {
        if (shared.loading != load) return;
        shared.loading.reset();
        try {
            shared.value = load->result.get();
        } catch (...) {
            // A failed load leaves the holder empty; the next get() starts again.
        }
    }

    T settle(const std::shared_ptr<Load>& load, std::stop_token caller) {
        {
            // The wait releases the lock: release() must stay possible while a load runs.
            std::unique_lock lock(shared_->mutex);
            const bool ready = shared_->idle.wait(lock, caller, [&] {
                return load->result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            });
            if (!ready) throw CancellationError();
            commitLocked(*shared_, load);
        }
        return load->result.get();
    }

    ThreadMaker makeThread_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace norvel2
