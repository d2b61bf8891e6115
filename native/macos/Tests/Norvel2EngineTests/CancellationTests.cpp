/*
 * Tests Cancellation and awaitInference. A Cancellation hands out std::stop_tokens that all stop
 * when cancel is called, cancelling again changes nothing, and reportDecoderProgress writes
 * INFERENCE_DECODER_PROGRESS to standard error once per Cancellation however often it is called.
 * stopTokenOf(nullptr) gives a token that can never stop. awaitInference runs its body on another
 * thread, blocks the caller until the body ends, and returns its value or rethrows its exception
 * unchanged. A cancel reaches the body only through the flag or token that the body checks itself.
 */
#include "Norvel2Engine/AwaitInference.h"
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineError.h"
#include "StandardErrorCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using namespace norvel2;
using namespace std::chrono_literals;

TEST(CancellationTest, CancelIsFinalAndStopsEveryTokenHandedOut) {
    Cancellation cancellation;
    // Taken before the cancel; it shares the stop state, so the later cancel reaches it too.
    const std::stop_token before = cancellation.stopToken();
    EXPECT_FALSE(cancellation.isCancelled());
    EXPECT_FALSE(before.stop_requested());
    EXPECT_TRUE(before.stop_possible());
    cancellation.cancel();
    cancellation.cancel();
    EXPECT_TRUE(cancellation.isCancelled());
    EXPECT_TRUE(before.stop_requested());
    EXPECT_TRUE(cancellation.stopToken().stop_requested());
}

TEST(CancellationTest, ACallWithoutCancellationGetsATokenThatNeverStops) {
    const std::stop_token none = stopTokenOf(nullptr);
    EXPECT_FALSE(none.stop_possible());
    EXPECT_FALSE(none.stop_requested());
    auto cancellation = std::make_shared<Cancellation>();
    const std::stop_token some = stopTokenOf(cancellation);
    cancellation->cancel();
    EXPECT_TRUE(some.stop_requested());
}

TEST(CancellationTest, StopCallbackRunsOnceOnTheCancellingThreadAndMayUseTheToken) {
    // A callback that calls back into the token would deadlock if the token held a lock
    // while running it.
    Cancellation cancellation;
    int runs = 0;
    bool seen = false;
    // The callback calls isCancelled and reportDecoderProgress from inside; this only works if
    // cancel runs it without holding a lock those calls need.
    std::stop_callback callback(cancellation.stopToken(), [&] {
        ++runs;
        seen = cancellation.isCancelled();
        cancellation.reportDecoderProgress();
    });
    // Captures the progress line that the callback writes, so it does not reach the test output.
    test::StandardErrorCapture capture;
    cancellation.cancel();
    cancellation.cancel();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(seen);
    // Registered on a token already cancelled: runs at once, on the registering thread.
    int late = 0;
    // std::stop_callback runs its function in its own constructor when stop has already been
    // requested.
    std::stop_callback lateCallback(cancellation.stopToken(), [&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(CancellationTest, DecoderProgressIsReportedOncePerToken) {
    test::StandardErrorCapture capture;
    Cancellation first;
    Cancellation second;
    // Five reports from `first` give one line, and `second` adds its own, so two lines in all.
    for (int i = 0; i < 5; ++i) first.reportDecoderProgress();
    second.reportDecoderProgress();
    EXPECT_EQ(capture.text(), "INFERENCE_DECODER_PROGRESS\nINFERENCE_DECODER_PROGRESS\n");
}

TEST(AwaitInferenceTest, ReturnsTheValueAndPassesErrorsUnchanged) {
    EXPECT_EQ(awaitInference([] { return std::string("text"); }), "text");
    // An exception thrown on the body's thread reaches the caller with its type intact.
    EXPECT_THROW(awaitInference([]() -> int { throw CancellationError(); }), CancellationError);
    try {
        awaitInference([] { throw EngineError(EngineError::noSpeech); });
        FAIL() << "no error";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.code(), EngineError::noSpeech);
    }
    int calls = 0;
    // A body that returns nothing runs exactly once.
    awaitInference([&] { ++calls; });
    EXPECT_EQ(calls, 1);
}

TEST(AwaitInferenceTest, BodyRunsOnAnotherThread) {
    const auto caller = std::this_thread::get_id();
    const auto bodyThread = awaitInference([] { return std::this_thread::get_id(); });
    EXPECT_NE(bodyThread, caller);
}

TEST(AwaitInferenceConcurrencyTest, CallerStaysBlockedUntilTheBodyEnds) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> bodyStarted{false};
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        awaitInference([&] {
            bodyStarted = true;
            released.wait();
        });
        returned = true;
    });
    // Waits at most 10 s, so a body that never starts fails the assertion instead of hanging the
    // test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!bodyStarted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(bodyStarted);
    // The body is parked on `released`, so awaitInference must still block the caller's thread.
    EXPECT_FALSE(returned);
    release.set_value();
    caller.join();
    EXPECT_TRUE(returned);
}

TEST(CancellationConcurrencyTest, CancelBeforeDuringAndAfterAnAwaitedOperation) {
    // Before: the body sees the flag at once.
    {
        auto token = std::make_shared<Cancellation>();
        token->cancel();
        EXPECT_THROW(awaitInference([token] {
                         if (token->isCancelled()) throw CancellationError();
                     }),
                     CancellationError);
    }
    // During: a cancel from another thread wakes a body that waits on the token.
    {
        auto token = std::make_shared<Cancellation>();
        std::promise<void> started;
        // Cancels only after the body has started, so the cancel lands during the wait and not
        // before it.
        std::thread canceller([&, future = started.get_future()]() mutable {
            future.wait();
            token->cancel();
        });
        EXPECT_THROW(awaitInference([&] {
                         std::mutex m;
                         std::condition_variable_any wake;
                         started.set_value();
                         std::unique_lock l(m);
                         // Nothing else ever wakes it: only the stop ends the wait before the deadline.
                         wake.wait_for(l, token->stopToken(), 10s, [] { return false; });
                         if (token->isCancelled()) throw CancellationError();
                     }),
                     CancellationError);
        canceller.join();
    }
    // After: the result is there; the caller sees the flag afterwards.
    {
        auto token = std::make_shared<Cancellation>();
        const int value = awaitInference([] { return 7; });
        // A cancel after awaitInference has returned leaves the value untouched.
        token->cancel();
        EXPECT_EQ(value, 7);
        EXPECT_TRUE(token->isCancelled());
    }
}

TEST(CancellationConcurrencyTest, ManyThreadsCancelPollWaitAndReportAtOnce) {
    auto token = std::make_shared<Cancellation>();
    test::StandardErrorCapture capture;
    std::atomic<int> callbacks{0};
    std::vector<std::thread> threads;
    // Callbacks registered and dropped while another thread cancels each run at most once.
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            // Each callback is destroyed at the end of its iteration; one registered after the
            // cancel runs at once in its constructor, so the count can reach 200 but never exceed
            // it.
            std::stop_callback callback(token->stopToken(), [&] { ++callbacks; });
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) token->cancel();
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) (void)token->isCancelled();
    });
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) token->reportDecoderProgress();
        });
    }
    // A waiter on the token is woken by the cancel, whenever it lands.
    threads.emplace_back([&] {
        std::mutex m;
        std::condition_variable_any never;
        std::unique_lock l(m);
        const auto start = std::chrono::steady_clock::now();
        // Waits on the token itself, so the cancel wakes it whenever the cancel lands relative to
        // the start of the wait.
        never.wait_for(l, token->stopToken(), 10s, [] { return false; });
        EXPECT_TRUE(token->isCancelled());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "woken by the cancel, not by the deadline";
    });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(token->isCancelled());
    EXPECT_LE(callbacks.load(), 200);
    // 150 reports from three threads still give exactly one line, so reporting once per token
    // holds under contention.
    EXPECT_EQ(capture.count("INFERENCE_DECODER_PROGRESS"), 1u);
}
