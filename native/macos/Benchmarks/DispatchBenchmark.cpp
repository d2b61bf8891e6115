// Cost of handing work to the platform queues the helpers use on every request.
#include <benchmark/benchmark.h>

#include <future>

#include "Norvel2Platform/Dispatch/GlobalQueue.h"
#include "Norvel2Platform/Dispatch/RunLoop.h"
#include "Norvel2Platform/Dispatch/Semaphore.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"

namespace {

using norvel2::GlobalQueue;
using norvel2::RunLoop;
using norvel2::Semaphore;
using norvel2::SerialQueue;

void SerialQueueSyncRoundTrip(benchmark::State& state) {
    SerialQueue queue("Norvel2.bench");
    int value = 0;
    // Each call returns value + 1, which is stored back, so every sync depends on the previous
    // result and completes a full hand-off and return.
    for (auto _ : state) benchmark::DoNotOptimize(value = queue.sync([value] { return value + 1; }));
}
BENCHMARK(SerialQueueSyncRoundTrip);

void SerialQueueAsyncThroughput(benchmark::State& state) {
    SerialQueue queue("Norvel2.bench");
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) queue.async([] {});
        // On a serial queue this sync runs after the 1000 async blocks, so each iteration waits
        // for all of them to finish.
        queue.sync([] {});
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(SerialQueueAsyncThroughput);

void RunLoopPostFromOtherThread(benchmark::State& state) {
    RunLoop loop;
    // The loop runs on another thread. Each iteration posts one block and waits on a semaphore for
    // it, which times one cross-thread round trip.
    auto running = std::async(std::launch::async, [&] { loop.run(); });
    for (auto _ : state) {
        Semaphore done;
        loop.async([&] { done.signal(); });
        done.wait();
    }
    // stop lets run return, and running.wait then blocks until the loop's thread has finished.
    loop.stop();
    running.wait();
}
BENCHMARK(RunLoopPostFromOtherThread);

void GlobalQueueRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        Semaphore done;
        // Same round trip through the shared global queue, with a fresh semaphore each iteration.
        GlobalQueue::shared().async([&] { done.signal(); });
        done.wait();
    }
}
BENCHMARK(GlobalQueueRoundTrip);

}  // namespace

BENCHMARK_MAIN();
