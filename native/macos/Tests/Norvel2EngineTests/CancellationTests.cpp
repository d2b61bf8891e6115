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
#include <string>
#include <thread>

using namespace norvel2;
using namespace std::chrono_literals;

TEST(CancellationTest, CancelRunsTheActionEveryTimeAndStaysCancelled) {
    Cancellation token;
    int runs = 0;
    token.onCancel([&] { ++runs; });
    EXPECT_FALSE(token.cancelled());
    token.cancel();
    token.cancel();
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(token.cancelled());
}

TEST(CancellationTest, OnCancelAfterCancelRunsAtOnceAndEmptyActionClears) {
    Cancellation token;
    int first = 0;
    int second = 0;
    token.onCancel([&] { ++first; });
    token.cancel();
    token.onCancel([&] { ++second; });  // already cancelled: runs now
    EXPECT_EQ(second, 1);
    token.onCancel({});  // runs nothing and drops the action
    token.cancel();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(CancellationTest, ReplacedActionIsNotRunAnyMore) {
    Cancellation token;
    int old = 0;
    int current = 0;
    token.onCancel([&] { ++old; });
    token.onCancel([&] { ++current; });
    token.cancel();
    EXPECT_EQ(old, 0);
    EXPECT_EQ(current, 1);
}

TEST(CancellationTest, ActionRunsOutsideTheLockAndMayUseTheToken) {
    // An action that calls back into the token would deadlock if it ran under the lock.
    Cancellation token;
    bool seen = false;
    token.onCancel([&] {
        seen = token.cancelled();
        token.reportDecoderProgress();
    });
    test::StandardErrorCapture capture;
    token.cancel();
    EXPECT_TRUE(seen);
}

TEST(CancellationTest, DecoderProgressIsReportedOncePerToken) {
    test::StandardErrorCapture capture;
    Cancellation first;
    Cancellation second;
    for (int i = 0; i < 5; ++i) first.reportDecoderProgress();
    second.reportDecoderProgress();
    EXPECT_EQ(capture.text(), "INFERENCE_DECODER_PROGRESS\nINFERENCE_DECODER_PROGRESS\n");
}

TEST(AwaitInferenceTest, ReturnsTheValueAndPassesErrorsUnchanged) {
    EXPECT_EQ(awaitInference([] { return std::string("text"); }), "text");
    EXPECT_THROW(awaitInference([]() -> int { throw CancellationError(); }), CancellationError);
    try {
        awaitInference([] { throw EngineError(EngineError::noSpeech); });
        FAIL() << "no error";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.code(), EngineError::noSpeech);
    }
    int calls = 0;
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
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!bodyStarted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(bodyStarted);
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
                         if (token->cancelled()) throw CancellationError();
                     }),
                     CancellationError);
    }
    // During: a cancel from another thread reaches the running body through its action.
    {
        auto token = std::make_shared<Cancellation>();
        std::promise<void> started;
        std::thread canceller([&, future = started.get_future()]() mutable {
            future.wait();
            token->cancel();
        });
        EXPECT_THROW(awaitInference([&] {
                         std::mutex m;
                         std::condition_variable wake;
                         bool stop = false;
                         token->onCancel([&] {
                             std::lock_guard g(m);
                             stop = true;
                             wake.notify_all();
                         });
                         started.set_value();
                         std::unique_lock l(m);
                         const bool signalled = wake.wait_for(l, 10s, [&] { return stop; });
                         l.unlock();
                         token->onCancel({});
                         if (signalled) throw CancellationError();
                     }),
                     CancellationError);
        canceller.join();
    }
    // After: the result is there; the caller sees the flag afterwards.
    {
        auto token = std::make_shared<Cancellation>();
        const int value = awaitInference([] { return 7; });
        token->cancel();
        EXPECT_EQ(value, 7);
        EXPECT_TRUE(token->cancelled());
    }
}

TEST(CancellationConcurrencyTest, ManyThreadsCancelAndReplaceActions) {
    auto token = std::make_shared<Cancellation>();
    std::atomic<int> runs{0};
    std::thread a([&] {
        for (int i = 0; i < 200; ++i) token->onCancel([&] { ++runs; });
    });
    std::thread b([&] {
        for (int i = 0; i < 200; ++i) token->cancel();
    });
    std::thread c([&] {
        for (int i = 0; i < 200; ++i) (void)token->cancelled();
    });
    a.join();
    b.join();
    c.join();
    EXPECT_TRUE(token->cancelled());
    EXPECT_GT(runs.load(), 0);
}
