// Cost of the work done for every key event: the ring hand-over and the hotkey policy.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "Norvel2EventQueue/EventQueue.h"
#include "Norvel2System/Keys/HotkeyPolicy.h"

namespace {

using norvel2::HotkeyPolicy;
using norvel2::HotkeyShortcut;

N2KeyEvent eventFor(uint64_t seq) {
    N2KeyEvent event{};
    event.seq = seq;
    event.timestamp = seq * 1000;
    event.key_code = static_cast<uint16_t>(seq % 128);
    event.kind = static_cast<uint8_t>(seq % 2);
    return event;
}

// One push followed by one read on the same thread: the uncontended cost per event.
void RingPushThenRead(benchmark::State& state) {
    n2_queue* queue = n2_queue_create();
    uint64_t seq = 0;
    N2KeyEvent out{};
    N2KeySnapshot snapshot{};
    for (auto _ : state) {
        const N2KeyEvent event = eventFor(++seq);
        benchmark::DoNotOptimize(n2_queue_push(queue, &event, event.kind == 0, false, 0, 0));
        benchmark::DoNotOptimize(n2_queue_read(queue, &out, &snapshot));
    }
    state.SetItemsProcessed(state.iterations());
    n2_queue_destroy(queue);
}
BENCHMARK(RingPushThenRead);

// A producer thread pushing as fast as it can while this thread drains: events per second
// delivered across threads (drops show as a counter).
void RingTwoThreadThroughput(benchmark::State& state) {
    n2_queue* queue = n2_queue_create();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> pushed{0};
    std::thread producer([&] {
        uint64_t seq = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const N2KeyEvent event = eventFor(++seq);
            n2_queue_push(queue, &event, event.kind == 0, false, 0, 0);
        }
        pushed.store(seq);
    });
    N2KeyEvent out{};
    N2KeySnapshot snapshot{};
    uint64_t events = 0;
    uint64_t snapshots = 0;
    for (auto _ : state) {
        const int result = n2_queue_read(queue, &out, &snapshot);
        events += result == N2_READ_EVENT;
        snapshots += result == N2_READ_SNAPSHOT;
    }
    stop.store(true);
    producer.join();
    state.SetItemsProcessed(static_cast<int64_t>(events));
    state.counters["pushed"] = static_cast<double>(pushed.load());
    state.counters["snapshots"] = static_cast<double>(snapshots);
    n2_queue_destroy(queue);
}
BENCHMARK(RingTwoThreadThroughput)->UseRealTime();

// The policy on a typing stream with five configured shortcuts, none of them matching.
void PolicyPerTypedEvent(benchmark::State& state) {
    HotkeyPolicy policy;
    policy.mode = norvel2::contract::Mode::pushToTalk;
    policy.dictationActive = true;
    policy.shortcuts = {
        HotkeyShortcut{norvel2::ShortcutAction::record, 49, 6, norvel2::contract::Trigger::key},
        HotkeyShortcut{norvel2::ShortcutAction::cancel, 53, 0, norvel2::contract::Trigger::key},
        HotkeyShortcut{norvel2::ShortcutAction::history, 4, 12, norvel2::contract::Trigger::key},
        HotkeyShortcut{norvel2::ShortcutAction::repaste, 9, 12, norvel2::contract::Trigger::key},
        HotkeyShortcut{norvel2::ShortcutAction::mode, std::nullopt, 24, norvel2::contract::Trigger::modifiers},
    };
    uint64_t time = 0;
    for (auto _ : state) {
        ++time;
        const auto kind = static_cast<uint8_t>(time % 2);
        benchmark::DoNotOptimize(policy.handle(kind, static_cast<int64_t>(time % 40), 0, false, time));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PolicyPerTypedEvent);

// The policy on push-to-talk holds: key down (hold starts), repeats, key up (hold ends).
void PolicyPerShortcutEvent(benchmark::State& state) {
    HotkeyPolicy policy;
    policy.mode = norvel2::contract::Mode::pushToTalk;
    policy.shortcuts = {HotkeyShortcut{norvel2::ShortcutAction::record, 49, 6, norvel2::contract::Trigger::key}};
    uint64_t time = 0;
    for (auto _ : state) {
        ++time;
        const uint64_t phase = time % 4;
        const uint8_t kind = phase == 3 ? HotkeyPolicy::kKeyUp : HotkeyPolicy::kKeyDown;
        benchmark::DoNotOptimize(policy.handle(kind, 49, 6, phase == 1 || phase == 2, time));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PolicyPerShortcutEvent);

}  // namespace

BENCHMARK_MAIN();
