#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CaptureTestSupport.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using test::CaptureBench;
using test::CaptureLog;
using test::eventually;
using test::tone;

constexpr const char* builtInDevice = SimulatedAudio::builtInID;

// Buffers pour in on the samples queue while the main thread refreshes the keep-alive and the
// clock anchor: the messages still come in order and the blocks stay contiguous.
TEST(CaptureConcurrencyTest, BuffersKeepAlivesAndAnchorsRaceWithoutDisorder) {
    CaptureBench bench;
    bench.anchor();
    bench.capture->start("s1", "", true, std::nullopt, "start-1");
    bench.awaitRunning();
    constexpr std::size_t total = 16000 * 5;
    bench.audio->feed(builtInDevice, tone(total, 0.3f), SimulatedAudio::Pacing::asFastAsPossible, 256);

    std::atomic<bool> done{false};
    std::thread main([&] {
        // Bounded, so the acknowledgements it causes cannot bury the stop's answer on a slow
        // (sanitizer) build; the race with the samples is over long before.
        int round = 0;
        while (!done && round < 2000) {
            bench.capture->keepAlive("s1", "keep-" + std::to_string(round++ % 4));
            bench.capture->applyClock(CaptureBench::mainAtStart + static_cast<uint64_t>(round), bench.start);
        }
    });
    // A deadline only: under ThreadSanitizer on a busy machine the 80,000 samples and the storm
    // beside them can take longer than the usual ten seconds.
    const bool arrived = bench.log.waitForSamples("s1", total, 60s);
    bench.capture->stop("s1", MessageType::stopCapture, "stop-1", bench.mainAfter(1s));
    const bool acknowledged = bench.log.waitFor("Ack", "stop-1");
    done = true;
    main.join();
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(acknowledged);

    uint64_t next = bench.mainAt(bench.start);
    bool started = false;
    bool stopped = false;
    for (const auto& entry : bench.log.entries()) {
        const auto& message = entry.message;
        if (message.type == "CaptureStarted") {
            EXPECT_FALSE(started);
            started = true;
        } else if (message.type == "CaptureBlock") {
            EXPECT_TRUE(started);
            EXPECT_FALSE(stopped);
            EXPECT_EQ(message.payload["timestamp"], std::to_string(next));
            next += 62'500 * (base64Decoded(message.payload["samples"].get<std::string>())->size() / 2);
        } else if (message.type == "Ack" && message.requestID == "stop-1") {
            stopped = true;
        }
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(next, bench.mainAt(bench.start) + total * 62'500);
}

// Captures start and stop while the device comes and goes and sessions fail on another
// thread: every start is answered once, every stop is acknowledged, nothing hangs.
TEST(CaptureConcurrencyTest, StartsAndStopsRaceWithDisconnectsAndSessionFailures) {
    CaptureBench bench;
    bench.anchor();
    bench.audio->addDevice("usb-1", "USB Mic");
    std::atomic<bool> done{false};
    std::thread chaos([&] {
        // Bounded, so the acknowledgements it causes cannot bury the stop's answer on a slow
        // (sanitizer) build; the race with the samples is over long before.
        int round = 0;
        while (!done && round < 2000) {
            if (round % 3 == 0) {
                bench.audio->disconnect("usb-1");
                bench.audio->addDevice("usb-1", "USB Mic");
            } else {
                bench.audio->failRunningSessions("usb-1");
            }
            bench.audio->feed("usb-1", tone(480), SimulatedAudio::Pacing::asFastAsPossible);
            ++round;
            std::this_thread::yield();
        }
    });
    constexpr int rounds = 60;
    for (int i = 0; i < rounds; ++i) {
        const std::string session = "s" + std::to_string(i);
        bench.capture->start(session, "USB Mic", false, std::nullopt, "start-" + session);
        bench.capture->keepAlive(session, "keep-" + session);
        bench.capture->stop(session, MessageType::stopCapture, "stop-" + session, std::nullopt);
        ASSERT_TRUE(bench.log.waitFor("Ack", "stop-" + session)) << session;
    }
    done = true;
    chaos.join();

    for (int i = 0; i < rounds; ++i) {
        const std::string session = "s" + std::to_string(i);
        int answers = 0;
        for (const auto& entry : bench.log.entries()) {
            if (entry.message.requestID != "start-" + session) continue;
            ++answers;
            EXPECT_TRUE(entry.message.type == "CaptureStarted" || entry.message.type == "Error");
        }
        EXPECT_LE(answers, 2) << session;  // "CaptureStarted" alone, an "Error" alone, or both
        EXPECT_GE(answers, 1) << session;
    }
}

// The engine may go away while buffers are still on their way to it.
TEST(CaptureConcurrencyTest, ReleasingTheEngineWhileBuffersArriveIsSafe) {
    for (int round = 0; round < 20; ++round) {
        auto desktop = SimulatedDesktop::make(systemClock());
        auto audio = desktop->component<SimulatedAudio>();
        auto permissions = desktop->component<SimulatedPermissions>();
        // Messages queued before the release may still leave afterwards: the log stays with them.
        auto log = std::make_shared<CaptureLog>();
        auto sink = log->sink(desktop->clock());
        auto capture = NativeCapture::make(sink, {audio, permissions, desktop->clock()});
        capture->applyClock(1'000'000, desktop->clock()->uptimeNanoseconds());
        capture->start("s1", "", round % 2 == 0, std::nullopt, "start-1");
        ASSERT_TRUE(eventually([&] { return audio->runningSessions(builtInDevice) > 0; }));
        audio->feed(builtInDevice, tone(16000), SimulatedAudio::Pacing::asFastAsPossible, 64);
        // close() drains the outbox, so no late message outlives the test's process.
        capture->close();
        capture.reset();
        audio->feed(builtInDevice, tone(1600), SimulatedAudio::Pacing::asFastAsPossible, 64);
        audio->disconnect(builtInDevice);
    }
}

}  // namespace
}  // namespace norvel2
