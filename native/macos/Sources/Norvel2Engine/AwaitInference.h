#pragma once

#include "Norvel2Engine/EngineError.h"

#include <exception>
#include <memory>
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

}  // namespace detail

// Runs one engine operation on a fresh thread and blocks the calling thread (the inference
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

    std::thread worker([shared, body = std::move(body)]() mutable {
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
        shared->done.release();
    });
    shared->done.acquire();
    // The worker's last step was the release; joining returns at once and leaves no
    // thread running behind the caller.
    worker.join();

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
