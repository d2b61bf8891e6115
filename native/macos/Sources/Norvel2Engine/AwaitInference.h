#pragma once

#include "Norvel2Engine/EngineError.h"
#include "Norvel2Platform/Dispatch/TaskQueue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace norvel2 {

namespace detail {

// The outcome of one body run: empty until the body has finished.
template <typename T>
struct AsyncResult {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<std::variant<Stored, std::exception_ptr>> value;
};

// The threads that run engine operations. An idle thread takes a job; a thread is made only
// when every one is busy, and none ever goes: the serial work queue's calls make one, on the
// first, so a helper whose engine was loaded needs no new thread to unload it. A thread counts
// as idle again before its caller hears that the job has ended, so a caller's next job finds it
// and needs no new thread (one a process short of threads could not make).
class InferenceBridge {
public:
    // Lives as long as the process: its threads never end.
    static InferenceBridge& shared() {
        static auto* bridge = new InferenceBridge();
        return *bridge;
    }

    // Runs `job` (which stores its own outcome and throws nothing), then `ended`. Throws when a
    // thread is needed and cannot be made; then neither runs.
    void run(std::function<void()> job, std::function<void()> ended) {
        {
            std::lock_guard lock(mutex_);
            if (idle_ <= jobs_.size()) addThread();
            jobs_.push_back(Job{std::move(job), std::move(ended)});
        }
        ready_.notify_one();
    }

private:
    struct Job {
        std::function<void()> run;
        std::function<void()> ended;
    };

    // Called with `mutex_` held.
    void addThread() {
        std::thread([this] { serve(); }).detach();
        ++idle_;
    }

    void serve() {
        setCurrentThreadName("Norvel2.bridge");
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return !jobs_.empty(); });
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            --idle_;
            lock.unlock();
            job.run();
            job.run = nullptr;
            lock.lock();
            ++idle_;
            lock.unlock();
            job.ended();
            job.ended = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    std::size_t idle_ = 0;
};

}  // namespace detail

// Runs one engine operation on a bridge thread and blocks the calling thread (the inference
// service's serial work queue) until it has finished, so engine jobs stay strictly one at a
// time. Returns the body's value or rethrows its exception unchanged (CancellationError,
// EngineError, ...). A body that produced no outcome is reported as inferenceFailed.
template <typename Body>
auto awaitInference(Body body) -> std::invoke_result_t<Body&> {
    using T = std::invoke_result_t<Body&>;
    struct Shared {
        std::binary_semaphore done{0};
        detail::AsyncResult<T> box;
    };
    auto shared = std::make_shared<Shared>();

    detail::InferenceBridge::shared().run(
        [shared, &body] {
            try {
                if constexpr (std::is_void_v<T>) {
                    body();
                    shared->box.value.emplace(std::in_place_index<0>, std::monostate{});
                } else {
                    shared->box.value.emplace(std::in_place_index<0>, body());
                }
            } catch (...) {
                shared->box.value.emplace(std::in_place_index<1>, std::current_exception());
            }
        },
        [shared] { shared->done.release(); });
    shared->done.acquire();

    auto& value = shared->box.value;
    if (!value) throw EngineError(EngineError::inferenceFailed);
    if (value->index() == 1) std::rethrow_exception(std::get<1>(*value));
    if constexpr (std::is_void_v<T>) {
        return;
    } else {
        return std::move(std::get<0>(*value));
    }
}

}  // namespace norvel2
