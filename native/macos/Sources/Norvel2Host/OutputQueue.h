#pragma once

// Bytes on their way to one descriptor, written in order, each item whole, by a thread of the
// queue's own, so no caller ever waits on a reader that reads slowly or not at all. The thread
// is made with the queue (the constructor throws when it cannot be), so nothing that must go out
// later, an end's last frames included, waits for a thread the process may not get; or, for a
// queue that can do without it (`threadAtStart` false), with the first item. What a full queue means is the
// owner's choice:
// - `lost`: the reader is gone (no live reader leaves that much unread). The queue breaks, keeps
//   nothing more, and the caller is told; so is `failed`, on the queue's thread, when a write fails.
// - `dropCounted`: items past the bound are dropped and counted; once there is room again the
//   queue writes `dropNotice(count)` in their place, before anything taken later.
//
// Every wait counts running time on the queue's clock. Thread-safe. The thread keeps only the
// queue's shared state: stuck on a pipe nobody reads, it outlives the queue and writes nothing
// more. Nothing that can fail runs under the queue's lock, which the end and every writer need:
// where a failure cannot be ruled out (the drop notice's memory, on the thread) the lock is let
// go before the failure leaves the thread, and from then on the queue has no thread (`noThread`).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Norvel2Platform/Dispatch/Clock.h"

namespace norvel2 {

class OutputQueue {
public:
    enum class Overflow { lost, dropCounted };

    // What an end waits, in running time, for what is already queued while not a byte goes out:
    // a reader that reads, however slowly, gets it all; one that has stopped holds the end up no
    // longer. Also how long a queue that goes waits for its thread.
    static constexpr std::chrono::nanoseconds endPatience = std::chrono::seconds(1);

    struct Options {
        int output = -1;  // borrowed, never closed
        std::size_t maximumBytes = 0;
        std::string threadName;
        Overflow overflow = Overflow::lost;
        std::function<std::string(uint64_t count)> dropNotice;  // dropCounted
        std::function<void()> failed;                           // lost: a write failed
        std::shared_ptr<Clock> clock;                           // none: the system clock
        bool threadAtStart = true;
    };

    enum class Pushed {
        queued,
        dropped,   // dropCounted: past the bound, or the descriptor no longer takes writes
        lost,      // lost: past the bound; the queue is broken from now on
        refused,   // broken before (and its loss told then): nothing goes out any more
        noThread,  // no thread (none yet and none could be made, or it failed): not queued
    };

    explicit OutputQueue(Options options);
    ~OutputQueue();

    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    Pushed push(std::string bytes) noexcept;

    // True once everything pushed so far has been written or the queue broke; false once
    // `patience` of running time has passed without a byte going out: a reader that reads, however
    // slowly, gets all of it, and one that has stopped holds the caller up no longer than that.
    bool drain(std::chrono::nanoseconds patience) noexcept;

    // Runs `work` while the thread can start no new write.
    void holding(const std::function<void()>& work) noexcept;

    // Writes all of `bytes` to `output`, going on after a short write or a signal, so one item
    // arrives whole, adding what each write takes to `progress`; throws std::system_error when
    // the descriptor refuses.
    static void writeAll(int output, std::string_view bytes, std::atomic<uint64_t>& progress);

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

}  // namespace norvel2
