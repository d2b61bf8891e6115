/*
 * Drives NativeCapture through CaptureBench, whose simulated devices, permissions and controllable
 * clock let each test script prepare, start, stop, release, keep-alive and clock-anchor requests.
 * Each test then reads back the ordered message log, with the uptime at which each entry was sent.
 * Audio runs at 16 kHz, so one sample is 62,500 ns of main-clock time and 1 ms is 16 samples.
 * Block timestamps are checked as main-clock nanoseconds from the anchor. Real-time feeds deliver
 * only as the bench clock is advanced, and as-fast-as-possible feeds deliver without it. Expected
 * sample values come from the same CaptureProcessor conversion, so comparisons are exact.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>

#include "CaptureTestSupport.h"
#include "Norvel2System/Capture/CaptureProcessor.h"
#include "TemporaryFolder.h"
#include "WaveHeader.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using test::CaptureBench;
using test::CaptureLog;
using test::eventually;
using test::tone;

constexpr const char* builtIn = SimulatedAudio::builtInID;
using Types = std::vector<std::string>;

// Produces the int16 samples the engine should emit for mono float input by running it through
// CaptureProcessor on one channel, so expected values carry the same rounding as the real output.
std::vector<int16_t> quantised(const std::vector<float>& mono) {
    return CaptureProcessor(false).process(mono, 1).samples;
}

// Takes the first count samples; count must not exceed samples.size(), since nothing here checks
// it.
std::vector<float> head(const std::vector<float>& samples, std::size_t count) {
    return {samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(count)};
}

// Each case scripts the bench before a single prepare. The first logged entry is the reply: an Ack
// naming PrepareCapture, or an Error with the case's code and the fixed message that all prepare
// failures share.
TEST(CaptureEngineTest, PrepareAnswersAckOrTheErrorOfItsCause) {
    struct Case {
        const char* name;
        std::function<void(CaptureBench&)> script;
        std::string label;
        std::optional<std::string> errorCode;  // none: "Ack"
    };
    const Case cases[] = {
        {"default device", [](CaptureBench&) {}, "", std::nullopt},
        {"device by name", [](CaptureBench&) {}, "Built-in Microphone", std::nullopt},
        {"device by name and detail", [](CaptureBench&) {}, "Built-in Microphone (Internal)", std::nullopt},
        {"denied",
         [](CaptureBench& bench) { bench.permissions->setMicrophoneAuthorization(MicrophoneAuthorization::denied); },
         "", "MICROPHONE_NOT_AUTHORIZED"},
        {"not determined",
         [](CaptureBench& bench) {
             bench.permissions->setMicrophoneAuthorization(MicrophoneAuthorization::notDetermined);
         },
         "", "MICROPHONE_NOT_AUTHORIZED"},
        {"restricted",
         [](CaptureBench& bench) {
             bench.permissions->setMicrophoneAuthorization(MicrophoneAuthorization::restricted);
         },
         "", "MICROPHONE_NOT_AUTHORIZED"},
        {"unknown label", [](CaptureBench&) {}, "USB Mic", "CAPTURE_DEVICE_UNMATCHED"},
        {"default device missing", [](CaptureBench& bench) { bench.audio->setDefaultDevice("gone"); }, "",
         "CAPTURE_DEVICE_UNMATCHED"},
        {"no default device", [](CaptureBench& bench) { bench.audio->setDefaultDevice(std::nullopt); }, "",
         "CAPTURE_DEVICE_UNMATCHED"},
        {"two devices of that name",
         [](CaptureBench& bench) { bench.audio->addDevice("second", SimulatedAudio::builtInName); },
         "Built-in Microphone", "CAPTURE_DEVICE_UNMATCHED"},
        {"device cannot be opened",
         [](CaptureBench& bench) { bench.audio->setInputFailure(builtIn, fourCharacterCode("nope")); }, "",
         "CAPTURE_FAILED"},
        {"input refused", [](CaptureBench& bench) { bench.audio->setRefusesInputs(true); }, "", "CAPTURE_FAILED"},
        {"output refused", [](CaptureBench& bench) { bench.audio->setRefusesOutputs(true); }, "", "CAPTURE_FAILED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureBench bench;
        c.script(bench);
        bench.capture->prepare(c.label, "prepare-1");
        // A prepare is answered by one message, so waiting for any entry is enough and the front
        // entry is that answer.
        ASSERT_TRUE(bench.log.waitUntil([](const auto& entries) { return !entries.empty(); }));
        const CaptureMessage reply = bench.log.entries().front().message;
        EXPECT_EQ(reply.requestID, "prepare-1");
        if (c.errorCode) {
            EXPECT_EQ(reply.type, "Error");
            EXPECT_EQ(reply.payload,
                      (nlohmann::json{{"code", *c.errorCode}, {"message", "Aufnahme im Helfer nicht möglich."}}));
        } else {
            EXPECT_EQ(reply.type, "Ack");
            EXPECT_EQ(reply.payload, (nlohmann::json{{"command", "PrepareCapture"}}));
        }
        // A prepared session does not run until a capture starts.
        EXPECT_EQ(bench.audio->runningSessions(builtIn), 0u);
    }
}

TEST(CaptureEngineTest, StartedBeforeTheFirstBlockBlocksInTheMainClockAndTheStopAckLast) {
    CaptureBench bench;
    bench.anchor();
    const auto speech = tone(8000);
    bench.audio->feed(builtIn, speech, SimulatedAudio::Pacing::realTime);
    bench.capture->start("s1", "", false, std::nullopt, "start-1");
    bench.awaitRunning();
    std::size_t expected = 0;
    // 300 ms at 16 kHz is 4,800 samples, the count compared against head(speech, 4800) below; the
    // other 3,200 fed samples are never delivered before the stop.
    bench.speak("s1", 300ms, expected);
    bench.capture->stop("s1", MessageType::stopCapture, "stop-1", std::nullopt);
    ASSERT_TRUE(bench.log.waitFor("Ack", "stop-1"));

    // Only one CaptureBlock type appears because types() lists each kind once per run of equal
    // types; the start's answer comes before any audio, and the stop's Ack comes last.
    EXPECT_EQ(bench.log.types(), (Types{"CaptureStarted", "CaptureBlock", "Ack:StopCapture"}));
    const auto entries = bench.log.entries();
    EXPECT_EQ(bench.log.find("CaptureStarted", "start-1")->message,
              (CaptureMessage{"CaptureStarted", {{"sessionId", "s1"}}, "start-1"}));
    EXPECT_EQ(entries.back().message, (CaptureMessage{"Ack", {{"command", "StopCapture"}}, "stop-1"}));

    // Every block follows the one before it by 62,500 ns per sample, from the main-clock time
    // of the session's start.
    uint64_t next = bench.mainAt(bench.start);
    for (const auto& entry : entries) {
        if (entry.message.type != "CaptureBlock") continue;
        EXPECT_EQ(entry.message.payload["timestamp"], std::to_string(next));
        EXPECT_FALSE(entry.message.requestID);
        // Each sample is two bytes of int16, so the decoded size halves to a sample count; for
        // example, a 160-sample block of 320 bytes moves next on by 10,000,000 ns.
        next += 62'500 * (base64Decoded(entry.message.payload["samples"].get<std::string>())->size() / 2);
    }
    const auto [samples, first] = bench.log.audio("s1");
    EXPECT_EQ(samples, quantised(head(speech, 4800)));
    EXPECT_FALSE(bench.running());
    EXPECT_EQ(bench.audio->pendingSamples(builtIn), 0u);  // the rest of the speech was not heard
}

TEST(CaptureEngineTest, PushToTalkStartAfterItsReleaseIsCancelled) {
    CaptureBench bench;
    bench.anchor();
    // The start below carries the same press value, 500, as this release, so it comes after its
    // own release: it is answered CAPTURE_CANCELLED and no session is ever made.
    bench.capture->released(500, 700);
    bench.capture->start("s1", "", false, 500, "start-1");
    ASSERT_TRUE(bench.log.waitFor("Error", "start-1"));
    EXPECT_EQ(bench.log.find("Error", "start-1")->message.payload,
              (nlohmann::json{{"code", "CAPTURE_CANCELLED"}, {"message", "Aufnahme abgebrochen."}}));
    EXPECT_EQ(bench.audio->sessionsMade(), 0u);

    // An earlier press does not lower the mark; a later one starts.
    bench.capture->released(400, 800);
    // A press of 600 is above the highest press released so far, 500, so this start opens the
    // device and answers CaptureStarted.
    bench.capture->start("s2", "", false, 600, "start-2");
    bench.audio->feed(builtIn, tone(1600), SimulatedAudio::Pacing::realTime);
    bench.awaitRunning();
    std::size_t expected = 0;
    bench.speak("s2", 50ms, expected);
    EXPECT_TRUE(bench.log.find("CaptureStarted", "start-2"));
    // The release of another hold leaves this capture's device running.
    bench.capture->released(599, bench.mainAfter(20ms));
    // Lets the release be handled before the next 50 ms of speech is checked, so a wrongly stopped
    // device would show up as missing samples.
    bench.settleControl("settle");
    bench.speak("s2", 50ms, expected);
}

TEST(CaptureEngineTest, StopWithACutWaitsForTheAudioUpToTheCut) {
    CaptureBench bench;
    bench.anchor();
    bench.audio->feed(builtIn, tone(16000), SimulatedAudio::Pacing::realTime);
    bench.capture->start("s1", "", false, std::nullopt, "start-1");
    bench.awaitRunning();
    std::size_t expected = 0;
    bench.speak("s1", 200ms, expected);

    // The cut is 250 ms into the capture, 50 ms past the audio heard so far, so the Ack must wait
    // until those 50 ms, 800 samples, have arrived.
    bench.capture->stop("s1", MessageType::stopCapture, "stop-1", bench.mainAfter(250ms));
    bench.settleControl("settle");
    EXPECT_FALSE(bench.log.find("Ack", "stop-1"));

    bench.speak("s1", 50ms, expected);
    // Once the audio up to the cut is in, a 2 ms step is enough for the Ack: it must land no later
    // than 252 ms after the start.
    bench.clock.advance(2ms);
    ASSERT_TRUE(bench.log.waitFor("Ack", "stop-1"));
    const auto ack = *bench.log.find("Ack", "stop-1");
    EXPECT_LE(ack.at, bench.start + 252'000'000);
    EXPECT_EQ(bench.log.entries().back().message.type, "Ack");
    // 250 ms at 16 kHz is 4,000 samples; anything fed after the cut is not reported.
    EXPECT_EQ(bench.log.audio("s1").first.size(), 4000u);  // up to the cut, no more
}

TEST(CaptureEngineTest, StopWithACutIsAcknowledgedAtItsDeadlineWhenTheAudioNeverComes) {
    CaptureBench bench;
    bench.anchor();
    // Only 3,200 samples, 200 ms, are fed, so nothing ever reaches the 250 ms cut and the Ack can
    // only come from its deadline.
    bench.audio->feed(builtIn, tone(3200), SimulatedAudio::Pacing::realTime);
    bench.capture->start("s1", "", false, std::nullopt, "start-1");
    bench.awaitRunning();
    std::size_t expected = 0;
    bench.speak("s1", 200ms, expected);

    // The cut lies 50 ms after the last audio; the microphone has gone quiet.
    bench.capture->stop("s1", MessageType::stopCapture, "stop-1", bench.mainAfter(250ms));
    bench.settleControl("settle");
    // After 200 ms of speech the clock stands at start + 200 ms; 98 ms more leaves it at 298 ms
    // with no Ack, and the next 2 ms step brings the Ack at exactly 300 ms, 100 ms after the stop
    // was sent.
    bench.clock.advance(98ms);
    EXPECT_FALSE(bench.log.waitFor("Ack", "stop-1", 50ms));
    bench.clock.advance(2ms);
    ASSERT_TRUE(bench.log.waitFor("Ack", "stop-1"));
    EXPECT_EQ(bench.log.find("Ack", "stop-1")->at, bench.start + 300'000'000);
    EXPECT_EQ(bench.log.types(), (Types{"CaptureStarted", "CaptureBlock", "Ack:StopCapture"}));
}

TEST(CaptureEngineTest, StopForAnotherSessionIsAcknowledgedAndLeavesTheCaptureRunning) {
    CaptureBench bench;
    bench.anchor();
    bench.audio->feed(builtIn, tone(16000), SimulatedAudio::Pacing::realTime);
    bench.capture->start("s1", "", false, std::nullopt, "start-1");
    bench.awaitRunning();
    std::size_t expected = 0;
    bench.speak("s1", 100ms, expected);

    // Neither the stop with a cut nor the cancel names s1, so both are acknowledged at once with
    // their own command names and the 500 ms cut is never waited for.
    bench.capture->stop("other", MessageType::stopCapture, "stop-x", bench.mainAfter(500ms));
    bench.capture->stop("other", MessageType::cancelCapture, "cancel-x", std::nullopt);
    ASSERT_TRUE(bench.log.waitFor("Ack", "cancel-x"));
    EXPECT_EQ(bench.log.find("Ack", "stop-x")->message.payload, (nlohmann::json{{"command", "StopCapture"}}));
    EXPECT_EQ(bench.log.find("Ack", "cancel-x")->message.payload, (nlohmann::json{{"command", "CancelCapture"}}));
    bench.speak("s1", 100ms, expected);
    EXPECT_TRUE(bench.running());
}

TEST(CaptureEngineTest, KeepAlivesKeepACaptureRunningAndTenSilentSecondsEndIt) {
    CaptureBench bench;
    bench.anchor();
    bench.audio->feed(builtIn, tone(1600), SimulatedAudio::Pacing::realTime);
    bench.capture->start("s1", "", false, std::nullopt, "start-1");
    bench.awaitRunning();
    std::size_t expected = 0;
    bench.speak("s1", 100ms, expected);

    // Keep-alives 5 s apart stay under the 10 s limit; six rounds make 30 s in all, well past the
    // limit, so only the keep-alives can explain the capture still running.
    for (int round = 0; round < 6; ++round) {
        for (int second = 0; second < 5; ++second) bench.clock.advance(1s);
        const std::string id = "keep-" + std::to_string(round);
        bench.capture->keepAlive("s1", id);
        ASSERT_TRUE(bench.log.waitFor("Ack", id));
    }
    bench.settleControl("settle");
    EXPECT_FALSE(bench.log.find("CaptureFailed", std::nullopt));
    EXPECT_TRUE(bench.running());

    // A keep-alive for another session counts for nothing but is acknowledged.
    bench.capture->keepAlive("other", "keep-other");
    ASSERT_TRUE(bench.log.waitFor("Ack", "keep-other"));

    // The watchdog looks once a second; each step here wakes it with the clock a full second
    // further, so it finds 9 s of silence after nine steps and 10 s after the tenth.
    const uint64_t lastKeepAlive = bench.clock.uptimeNanoseconds();
    for (int second = 0; second < 9; ++second) bench.clock.advance(1s);
    EXPECT_FALSE(bench.log.waitFor("CaptureFailed", std::nullopt, 50ms));
    bench.clock.advance(1s);
    ASSERT_TRUE(bench.log.waitFor("CaptureFailed", std::nullopt));
    const auto failed = *bench.log.find("CaptureFailed", std::nullopt);
    EXPECT_EQ(failed.message.payload, (nlohmann::json{{"sessionId", "s1"}, {"captureFailure", "MAIN_UNAVAILABLE"}}));
    // The failure is stamped exactly 10 s after the last keep-alive, not a watchdog tick later.
    EXPECT_EQ(failed.at, lastKeepAlive + 10'000'000'000);
    EXPECT_FALSE(bench.running());
}

TEST(CaptureEngineTest, TenSilentSecondsBeforeAnyAudioFailTheStart) {
    CaptureBench bench;
    bench.anchor();
    bench.capture->start("s1", "", false, std::nullopt, "start-1");
    bench.awaitRunning();
    // Here the start itself opened the silent stretch. Because no CaptureStarted was ever sent,
    // the failure comes as an Error answering start-1 with the "fehlgeschlagen" text, not as a
    // CaptureFailed.
    for (int second = 0; second < 11; ++second) bench.clock.advance(1s);
    ASSERT_TRUE(bench.log.waitFor("Error", "start-1"));
    EXPECT_EQ(bench.log.find("Error", "start-1")->message.payload,
              (nlohmann::json{{"code", "CAPTURE_FAILED"}, {"message", "Aufnahme fehlgeschlagen."}}));
    EXPECT_FALSE(bench.running());
}

TEST(CaptureEngineTest, WithoutAnyClockAnchorTheFirstBufferFailsTheStart) {
    CaptureBench bench;
    bench.audio->feed(builtIn, tone(1600), SimulatedAudio::Pacing::realTime);
    bench.capture->start("s1", "", false, std::nullopt, "start-1");
    bench.awaitRunning();
    // No anchor was applied, so the first delivered buffer has no main-clock time. The start fails
    // with an Error and no CaptureStarted or block is sent.
    bench.clock.advance(10ms);
    ASSERT_TRUE(bench.log.waitFor("Error", "start-1"));
    EXPECT_EQ(bench.log.types(), (Types{"Error:CAPTURE_FAILED"}));
    EXPECT_EQ(bench.log.find("Error", "start-1")->message.payload,
              (nlohmann::json{{"code", "CAPTURE_FAILED"}, {"message", "Aufnahme fehlgeschlagen."}}));
    EXPECT_FALSE(bench.running());

    // The failed session is not reused.
    bench.anchor();
    bench.capture->start("s2", "", false, std::nullopt, "start-2");
    bench.awaitRunning();
    // Two sessions in all: the one from the failed start is dropped, and s2 must make its own.
    EXPECT_EQ(bench.audio->sessionsMade(), 2u);
}

TEST(CaptureEngineTest, AnchorBeforeTheFirstBufferCountsAndALaterOneDoesNotShiftTheCapture) {
    CaptureBench bench;
    bench.audio->feed(builtIn, tone(16000), SimulatedAudio::Pacing::realTime);
    bench.capture->start("s1", "", false, std::nullopt, "start-1");
    bench.awaitRunning();
    // The anchor arrives after the start but before the clock lets any buffer through, and it
    // still sets the time of the first block.
    bench.anchor();
    std::size_t expected = 0;
    bench.speak("s1", 50ms, expected);
    // This second anchor places uptime bench.start 5 s further on the main clock; blocks of the
    // running capture keep the first mapping.
    bench.capture->applyClock(CaptureBench::mainAtStart + 5'000'000'000, bench.start);
    bench.speak("s1", 50ms, expected);
    bench.capture->stop("s1", MessageType::stopCapture, "stop-1", std::nullopt);
    ASSERT_TRUE(bench.log.waitFor("Ack", "stop-1"));

    std::vector<std::string> times;
    for (const auto& entry : bench.log.entries()) {
        if (entry.message.type == "CaptureBlock") times.push_back(entry.message.payload["timestamp"]);
    }
    // 100 ms of speech in ten blocks means 160 samples, 10 ms, per block here, so the last block
    // starts 90 ms after the first.
    ASSERT_EQ(times.size(), 10u);
    EXPECT_EQ(times.front(), std::to_string(CaptureBench::mainAtStart));
    EXPECT_EQ(times.back(), std::to_string(CaptureBench::mainAtStart + 90'000'000));

    // The next capture takes the new anchor.
    bench.audio->feed(builtIn, tone(1600), SimulatedAudio::Pacing::realTime);
    const uint64_t secondStart = bench.clock.uptimeNanoseconds();
    bench.capture->start("s2", "", false, std::nullopt, "start-2");
    bench.awaitRunning();
    expected = 0;
    bench.speak("s2", 10ms, expected);
    // The new start is mapped through the second anchor: its uptime lies secondStart - bench.start
    // after the anchored uptime, so its first block is stamped mainAtStart + 5 s plus that
    // difference.
    EXPECT_EQ(bench.log.audio("s2").second, CaptureBench::mainAtStart + 5'000'000'000 + (secondStart - bench.start));
}

TEST(CaptureEngineTest, StopBeforeAnyAudioCancelsTheStartAndDropsThePreparedSession) {
    CaptureBench bench;
    bench.anchor();
    bench.capture->start("s1", "", false, std::nullopt, "start-1");
    bench.awaitRunning();
    // The cut is waited for as usual: the microphone may yet deliver.
    bench.capture->stop("s1", MessageType::cancelCapture, "cancel-1", bench.mainAfter(50ms));
    bench.settleControl("settle");
    bench.clock.advance(100ms);
    ASSERT_TRUE(bench.log.waitFor("Ack", "cancel-1"));
    // The start is answered only now, with CAPTURE_CANCELLED, and the cancel's Ack follows it; no
    // CaptureStarted or block is ever sent.
    EXPECT_EQ(bench.log.types(), (Types{"Error:CAPTURE_CANCELLED", "Ack:CancelCapture"}));
    const auto cancelled = *bench.log.find("Error", "start-1");
    EXPECT_EQ(
        cancelled.message,
        (CaptureMessage{"Error", {{"code", "CAPTURE_CANCELLED"}, {"message", "Aufnahme abgebrochen."}}, "start-1"}));
    // The cancellation waits until 100 ms after the start, while the cut lies 50 ms into the
    // capture.
    EXPECT_EQ(cancelled.at, bench.start + 100'000'000);
    EXPECT_FALSE(bench.running());

    // Without a cut nothing is waited for.
    bench.capture->start("s2", "", false, std::nullopt, "start-2");
    bench.awaitRunning();
    bench.capture->stop("s2", MessageType::stopCapture, "stop-2", std::nullopt);
    ASSERT_TRUE(bench.log.waitFor("Ack", "stop-2"));
    EXPECT_EQ(bench.log.find("Error", "start-2")->message.payload["code"], "CAPTURE_CANCELLED");

    bench.capture->prepare("", "prepare-3");
    ASSERT_TRUE(bench.log.waitFor("Ack", "prepare-3"));
    // Each capture stopped before any audio gives up its session, so s1, s2 and this prepare each
    // made one: three in all.
    EXPECT_EQ(bench.audio->sessionsMade(), 3u);
}

TEST(CaptureEngineTest, ADeviceLostMidRecordingFailsTheCapture) {
    CaptureBench bench;
    bench.anchor();
    bench.audio->addDevice("usb-1", "USB Mic");
    bench.audio->feed("usb-1", tone(16000), SimulatedAudio::Pacing::realTime);
    // A name followed by a parenthesised detail selects usb-1, as in the device matching rules.
    bench.capture->start("s1", "USB Mic (0d8c:0014)", false, std::nullopt, "start-1");
    bench.awaitRunning("usb-1");
    std::size_t expected = 0;
    bench.speak("s1", 100ms, expected);

    bench.audio->disconnect("usb-1");
    ASSERT_TRUE(bench.log.waitFor("CaptureFailed", std::nullopt));
    EXPECT_EQ(bench.log.find("CaptureFailed", std::nullopt)->message.payload,
              (nlohmann::json{{"sessionId", "s1"}, {"captureFailure", "DEVICE_DISCONNECTED"}}));
    // After the failure the capture still takes a stop, and the stop is acknowledged; types()
    // shows the failure between the blocks and the Ack.
    bench.capture->stop("s1", MessageType::stopCapture, "stop-1", std::nullopt);
    ASSERT_TRUE(bench.log.waitFor("Ack", "stop-1"));
    EXPECT_EQ(bench.log.types(),
              (Types{"CaptureStarted", "CaptureBlock", "CaptureFailed:DEVICE_DISCONNECTED", "Ack:StopCapture"}));

    // The device is gone, so the plain name no longer matches anything and the start fails to
    // match rather than reopening.
    bench.capture->start("s2", "USB Mic", false, std::nullopt, "start-2");
    ASSERT_TRUE(bench.log.waitFor("Error", "start-2"));
    EXPECT_EQ(bench.log.find("Error", "start-2")->message.payload["code"], "CAPTURE_DEVICE_UNMATCHED");
}

TEST(CaptureEngineTest, FailuresBeforeAndAfterTheFirstAudio) {
    struct Case {
        const char* name;
        bool audioFirst;
        std::function<void(CaptureBench&)> fail;
        Types expected;
    };
    auto damaged = [](CaptureBench& bench) {
        // A default-constructed buffer is delivered straight to the device's running session,
        // bypassing the feed.
        AudioSampleBuffer buffer;  // no format, no data
        bench.audio->deliver(builtIn, buffer);
    };
    auto negativeTime = [](CaptureBench& bench) {
        AudioSampleBuffer buffer;
        buffer.format = AudioStreamDescription{16000, audioFormatFlagIsFloat, 32, 1};
        buffer.data = AudioDataBlock{std::vector<uint8_t>(64, 0)};
        // A presentation time of -1 at a timescale of 1,000,000,000 is one nanosecond before zero.
        buffer.presentationTime = MediaTime::make(-1, 1'000'000'000);
        bench.audio->deliver(builtIn, buffer);
    };
    auto runtimeError = [](CaptureBench& bench) { bench.audio->failRunningSessions(builtIn); };
    auto unplugged = [](CaptureBench& bench) { bench.audio->disconnect(builtIn); };
    // A failure after the first block ends a started capture with CaptureFailed; the same failure
    // before any audio answers the start itself with an Error. A runtime failure after audio
    // reports CAPTURE_FAILED, while a disconnect reports DEVICE_DISCONNECTED.
    const Case cases[] = {
        {"damaged buffer", true, damaged, {"CaptureStarted", "CaptureBlock", "CaptureFailed:CAPTURE_FAILED"}},
        {"negative time", true, negativeTime, {"CaptureStarted", "CaptureBlock", "CaptureFailed:CAPTURE_FAILED"}},
        {"runtime error", true, runtimeError, {"CaptureStarted", "CaptureBlock", "CaptureFailed:CAPTURE_FAILED"}},
        {"unplugged", true, unplugged, {"CaptureStarted", "CaptureBlock", "CaptureFailed:DEVICE_DISCONNECTED"}},
        {"damaged buffer first", false, damaged, {"Error:CAPTURE_FAILED"}},
        {"runtime error first", false, runtimeError, {"Error:CAPTURE_FAILED"}},
        {"unplugged first", false, unplugged, {"Error:CAPTURE_FAILED"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureBench bench;
        bench.anchor();
        if (c.audioFirst) bench.audio->feed(builtIn, tone(160), SimulatedAudio::Pacing::realTime);
        bench.capture->start("s1", "", false, std::nullopt, "start-1");
        bench.awaitRunning();
        std::size_t expected = 0;
        if (c.audioFirst) bench.speak("s1", 10ms, expected);
        c.fail(bench);
        // Waits until the last entry is the failure, whichever of the two forms it takes, before
        // comparing the whole sequence.
        ASSERT_TRUE(bench.log.waitUntil([](const auto& entries) {
            return !entries.empty() &&
                   (entries.back().message.type == "CaptureFailed" || entries.back().message.type == "Error");
        }));
        EXPECT_EQ(bench.log.types(), c.expected);
        if (!c.audioFirst) {
            EXPECT_EQ(bench.log.find("Error", "start-1")->message.payload["message"], "Aufnahme fehlgeschlagen.");
        }
        EXPECT_FALSE(bench.running());
        // An aborted capture's session is not reused.
        if (c.fail.target_type() != typeid(unplugged)) {
            bench.capture->prepare("", "prepare-2");
            ASSERT_TRUE(bench.log.waitFor("Ack", "prepare-2"));
            // Two sessions: the aborted capture's and the fresh one the prepare had to make.
            EXPECT_EQ(bench.audio->sessionsMade(), 2u);
        }
    }
}

TEST(CaptureEngineTest, ConsecutiveCapturesOnOneDeviceReuseItsSession) {
    CaptureBench bench;
    bench.anchor();
    // The third argument gives usb-1 two channels, which the stereo check at the end relies on.
    bench.audio->addDevice("usb-1", "USB Mic", 2);
    for (int round = 0; round < 2; ++round) {
        const std::string session = "s" + std::to_string(round);
        bench.audio->feed(builtIn, tone(160), SimulatedAudio::Pacing::realTime);
        bench.capture->start(session, "", false, std::nullopt, "start-" + session);
        bench.awaitRunning();
        std::size_t expected = 0;
        bench.speak(session, 10ms, expected);
        bench.capture->stop(session, MessageType::stopCapture, "stop-" + session, std::nullopt);
        ASSERT_TRUE(bench.log.waitFor("Ack", "stop-" + session));
    }
    // Both captures ran on the built-in device, and the second reused the first one's session
    // instead of making another.
    EXPECT_EQ(bench.audio->sessionsMade(), 1u);

    // Another device replaces the prepared session; a stereo device is asked for two channels
    // and heard as the same mono audio.
    bench.capture->prepare("USB Mic", "prepare-usb");
    ASSERT_TRUE(bench.log.waitFor("Ack", "prepare-usb"));
    EXPECT_EQ(bench.audio->sessionsMade(), 2u);
    const auto speech = tone(320);
    bench.audio->feed("usb-1", speech, SimulatedAudio::Pacing::realTime);
    bench.capture->start("usb", "USB Mic", false, std::nullopt, "start-usb");
    bench.awaitRunning("usb-1");
    std::size_t expected = 0;
    bench.speak("usb", 20ms, expected);
    EXPECT_EQ(bench.audio->sessionsMade(), 2u);
    EXPECT_EQ(bench.log.audio("usb").first, quantised(speech));
}

TEST(CaptureEngineTest, StartDuringACaptureIsBusyAndASessionThatDoesNotRunFails) {
    CaptureBench bench;
    bench.anchor();
    bench.audio->feed(builtIn, tone(16000), SimulatedAudio::Pacing::realTime);
    bench.capture->start("s1", "", false, std::nullopt, "start-1");
    bench.awaitRunning();
    std::size_t expected = 0;
    bench.speak("s1", 20ms, expected);
    bench.capture->start("s2", "", false, std::nullopt, "start-2");
    ASSERT_TRUE(bench.log.waitFor("Error", "start-2"));
    EXPECT_EQ(bench.log.find("Error", "start-2")->message.payload,
              (nlohmann::json{{"code", "CAPTURE_BUSY"}, {"message", "Aufnahme im Helfer nicht möglich."}}));
    bench.speak("s1", 20ms, expected);
    bench.capture->stop("s1", MessageType::stopCapture, "stop-1", std::nullopt);
    ASSERT_TRUE(bench.log.waitFor("Ack", "stop-1"));

    bench.audio->setFailsToRun(builtIn, true);
    bench.capture->start("s3", "", false, std::nullopt, "start-3");
    ASSERT_TRUE(bench.log.waitFor("Error", "start-3"));
    EXPECT_EQ(bench.log.find("Error", "start-3")->message.payload,
              (nlohmann::json{{"code", "CAPTURE_FAILED"}, {"message", "Aufnahme im Helfer nicht möglich."}}));
    bench.audio->setFailsToRun(builtIn, false);
    bench.capture->start("s4", "", false, std::nullopt, "start-4");
    bench.awaitRunning();
    EXPECT_EQ(bench.audio->sessionsMade(), 2u);
}

TEST(CaptureEngineTest, ReleaseStopsTheDeviceOnceTheAudioUpToTheReleaseHasArrived) {
    CaptureBench bench;
    bench.anchor();
    const auto speech = tone(16000);
    bench.audio->feed(builtIn, speech, SimulatedAudio::Pacing::realTime);
    // The start's press value 777 ties it to the release below; a release with a different press
    // leaves the device running.
    bench.capture->start("s1", "", false, 777, "start-1");
    bench.awaitRunning();
    std::size_t expected = 0;
    bench.speak("s1", 200ms, expected);

    // The release lies 250 ms into the capture, 50 ms past the audio heard, so the device must
    // keep running until those 800 samples arrive.
    bench.capture->released(777, bench.mainAfter(250ms));
    bench.settleControl("settle");
    EXPECT_TRUE(bench.running());
    bench.speak("s1", 50ms, expected);
    bench.clock.advance(2ms);
    ASSERT_TRUE(eventually([&] { return !bench.running(); }));

    // The stop that follows finds the device stopped and does not wait for its cut.
    bench.capture->stop("s1", MessageType::stopCapture, "stop-1", bench.mainAfter(400ms));
    ASSERT_TRUE(bench.log.waitFor("Ack", "stop-1"));
    // Exactly 4,000 samples, 250 ms, are reported; the rest of the 16,000 fed samples is never
    // heard.
    EXPECT_EQ(bench.log.audio("s1").first, quantised(head(speech, 4000)));
    EXPECT_EQ(bench.log.types(), (Types{"CaptureStarted", "CaptureBlock", "Ack:StopCapture"}));
}

TEST(CaptureEngineTest, ReleaseWhoseAudioNeverComesStopsTheDeviceAfter200Milliseconds) {
    CaptureBench bench;
    bench.anchor();
    bench.audio->feed(builtIn, tone(1600), SimulatedAudio::Pacing::realTime);
    bench.capture->start("s1", "", false, 777, "start-1");
    bench.awaitRunning();
    std::size_t expected = 0;
    bench.speak("s1", 100ms, expected);
    // Only 100 ms of audio is fed, so nothing ever reaches the 1 s release point, and the device
    // is stopped after 200 ms on the bench clock instead.
    bench.capture->released(777, bench.mainAfter(1s));
    bench.settleControl("settle");
    bench.clock.advance(198ms);
    bench.settleControl("settle-2");
    EXPECT_TRUE(bench.running());
    bench.clock.advance(2ms);
    ASSERT_TRUE(eventually([&] { return !bench.running(); }));
    // The capture itself stays until its stop.
    bench.capture->keepAlive("s1", "keep");
    bench.capture->stop("s1", MessageType::stopCapture, "stop-1", std::nullopt);
    ASSERT_TRUE(bench.log.waitFor("Ack", "stop-1"));
    EXPECT_FALSE(bench.log.find("Error", "start-1"));
}

// A cut whose conversion to uptime would pass the 64-bit range waits for the deadline
// instead of wrapping around to a time long past.
TEST(CaptureEngineTest, CutBeyondTheClockRangeSaturates) {
    CaptureBench bench;
    // The anchor maps uptime bench.start to main time 500 ms, so converting a cut to uptime
    // subtracts the difference, and a cut at the top of the 64-bit range would pass that range.
    bench.capture->applyClock(500'000'000, bench.start);  // main clock behind uptime
    bench.audio->feed(builtIn, tone(3200), SimulatedAudio::Pacing::realTime);
    bench.capture->start("s1", "", false, std::nullopt, "start-1");
    bench.awaitRunning();
    std::size_t expected = 0;
    bench.speak("s1", 100ms, expected);

    bench.capture->stop("s1", MessageType::stopCapture, "stop-1", std::numeric_limits<uint64_t>::max());
    bench.settleControl("settle");
    EXPECT_FALSE(bench.log.waitFor("Ack", "stop-1", 50ms));
    bench.clock.advance(100ms);
    ASSERT_TRUE(bench.log.waitFor("Ack", "stop-1"));
    // The stop was sent 100 ms into the capture, and its Ack comes 100 ms later at start + 200 ms,
    // when the wait expires.
    EXPECT_EQ(bench.log.find("Ack", "stop-1")->at, bench.start + 200'000'000);

    // A cut before the anchor's uptime zero needs nothing more.
    bench.audio->feed(builtIn, tone(3200), SimulatedAudio::Pacing::realTime);
    bench.capture->start("s2", "", false, std::nullopt, "start-2");
    bench.awaitRunning();
    expected = 0;
    bench.speak("s2", 10ms, expected);
    // Main time 0 is 500 ms before the anchored main time, so it maps below the anchored uptime;
    // that audio has long arrived and the Ack needs no clock step.
    bench.capture->stop("s2", MessageType::stopCapture, "stop-2", 0);
    ASSERT_TRUE(bench.log.waitFor("Ack", "stop-2"));
}

// Block times that the wire's 19-digit strings cannot carry make the audio unusable rather
// than a frame that fails the contract check.
TEST(CaptureEngineTest, MainClockTimesBeyondNineteenDigitsAreNotReported) {
    CaptureBench bench;
    // The anchor is 19 digits. 5 ms later the main clock reaches 10,000,000,000,000,000,000, which
    // needs 20 digits, and the 10 ms of tone fed here runs past it.
    bench.capture->applyClock(9'999'999'999'995'000'000ULL, bench.start);
    bench.audio->feed(builtIn, tone(160), SimulatedAudio::Pacing::realTime);
    bench.capture->start("s1", "", false, std::nullopt, "start-1");
    bench.awaitRunning();
    bench.clock.advance(10ms);
    ASSERT_TRUE(bench.log.waitFor("Error", "start-1"));
    EXPECT_EQ(bench.log.types(), (Types{"Error:CAPTURE_FAILED"}));
}

// Writes `mono` as a 16 kHz 16-bit stereo WAV file with both channels at half the value, so
// the channels average to half the tone.
std::string writeWaveFile(const std::vector<float>& mono, const std::filesystem::path& at) {
    const std::string path = at.string();
    std::ofstream file(path, std::ios::binary);
    auto put16 = [&](uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    // The data size is four bytes per frame, two channels of two bytes, and the header is told
    // there are two channels.
    file << test::pcmWaveHeader(static_cast<uint32_t>(mono.size() * 4), 2);
    for (float value : mono) {
        // Scaling by 16,384 rather than 32,768 writes each channel at half the value. With the
        // tone's 0.5 amplitude this stays well inside the int16 range.
        const auto sample = static_cast<int16_t>(std::lround(value * 16384.0f));
        put16(static_cast<uint16_t>(sample));
        put16(static_cast<uint16_t>(sample));
    }
    return path;
}

TEST(CaptureEngineTest, AWaveFileFedInRealTimeArrivesAsTheClockRuns) {
    const auto speech = tone(3200, 0.5f);
    const test::TemporaryFolder folder("capture");
    const std::string path = writeWaveFile(speech, folder / "real-time.wav");
    CaptureBench bench;
    bench.anchor();
    bench.audio->feedWaveFile(builtIn, path, SimulatedAudio::Pacing::realTime);
    std::remove(path.c_str());
    bench.capture->start("s1", "", false, std::nullopt, "start-1");
    bench.awaitRunning();
    // Real-time pacing holds the file's audio back until the clock moves, so nothing is reported
    // right after the start.
    EXPECT_EQ(CaptureLog::samplesIn(bench.log.entries(), "s1"), 0u);
    std::size_t expected = 0;
    bench.speak("s1", 200ms, expected);
    const auto [samples, first] = bench.log.audio("s1");
    ASSERT_EQ(samples.size(), speech.size());
    EXPECT_EQ(first, bench.mainAt(bench.start));
    // Every 97th sample is checked. The expected value is half the tone because both channels were
    // written at half value and their average is the same. Two int16 steps of tolerance cover the
    // rounding in the file and in the conversion.
    for (std::size_t i = 0; i < samples.size(); i += 97) {
        EXPECT_NEAR(samples[i] / 32768.0, speech[i] / 2.0, 2.0 / 32768) << i;
    }
}

TEST(CaptureEngineTest, AWaveFileFedAsFastAsPossibleArrivesWhole) {
    // 1.5 s of a 16 kHz stereo recording whose channels average to the tone.
    const auto speech = tone(24'000, 0.5f);
    const test::TemporaryFolder folder("capture");
    const std::string path = writeWaveFile(speech, folder / "fast.wav");
    CaptureBench bench;
    bench.anchor();
    bench.capture->start("s1", "", false, std::nullopt, "start-1");
    bench.awaitRunning();
    // The whole file is delivered in 1,024-frame buffers without any clock step, after the capture
    // is already running.
    bench.audio->feedWaveFile(builtIn, path, SimulatedAudio::Pacing::asFastAsPossible, 1024);
    std::remove(path.c_str());
    ASSERT_TRUE(bench.log.waitForSamples("s1", speech.size()));
    const auto [samples, first] = bench.log.audio("s1");
    ASSERT_EQ(samples.size(), speech.size());
    EXPECT_EQ(first, bench.mainAt(bench.start));
    // 24,000 samples checked every 997th, with the same halving and tolerance as the real-time
    // file.
    for (std::size_t i = 0; i < samples.size(); i += 997) {
        EXPECT_NEAR(samples[i] / 32768.0, speech[i] / 2.0, 2.0 / 32768) << i;
    }
    // As fast as possible, yet stamped as spoken: the clock has not moved.
    EXPECT_EQ(bench.clock.uptimeNanoseconds(), bench.start);
}

TEST(CaptureEngineTest, CloseStopsEverythingWithoutMessages) {
    CaptureBench bench;
    bench.anchor();
    bench.audio->feed(builtIn, tone(16000), SimulatedAudio::Pacing::realTime);
    bench.capture->start("s1", "", false, std::nullopt, "start-1");
    bench.awaitRunning();
    std::size_t expected = 0;
    bench.speak("s1", 20ms, expected);
    // A stop with a 1 s cut is still waiting when close() runs, and its Ack must never appear.
    bench.capture->stop("s1", MessageType::stopCapture, "stop-1", bench.mainAfter(1s));
    bench.capture->close();
    // The count taken right after close() is the baseline: later clock steps, starts and prepares
    // must add nothing to it.
    const auto count = bench.log.entries().size();
    EXPECT_FALSE(bench.running());
    bench.clock.advance(200ms);
    bench.capture->start("s2", "", false, std::nullopt, "start-2");
    bench.capture->prepare("", "prepare-2");
    // A second close() after the first must also be harmless and silent.
    bench.capture->close();
    EXPECT_EQ(bench.log.entries().size(), count);
    EXPECT_FALSE(bench.log.find("Ack", "stop-1"));
}

}  // namespace
}  // namespace norvel2
