#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CaptureContract.h"
#include "Eventually.h"
#include "ForwardingSystemSink.h"
#include "Norvel2Platform/Audio/SimulatedAudio.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"
#include "Norvel2Platform/Text/Base64.h"
#include "Norvel2System/Capture/NativeCapture.h"

namespace norvel2::test {

// Every message the capture engine emits, with the clock reading when it left.
class CaptureLog {
public:
    struct Entry {
        CaptureMessage message;
        uint64_t at;
    };

    // A sink that writes into this log; the engine holds it weakly, so the caller keeps it.
    std::shared_ptr<SystemMessageSink> sink(std::shared_ptr<Clock> clock) {
        return std::make_shared<ForwardingSystemSink>(
            [this, clock](MessageType type, Schema payload, const std::optional<std::string>& requestID) {
                record(wireForm(SystemMessage{type, std::move(payload), requestID}), clock->uptimeNanoseconds());
            },
            [this, clock](SystemErrorKind error, const std::optional<std::string>& requestID) {
                record(wireForm(error, requestID), clock->uptimeNanoseconds());
            });
    }

    void record(CaptureMessage message, uint64_t at) {
        const bool conforms = conformsToContract(message);
        std::lock_guard<std::mutex> guard(mutex_);
        if (!conforms) nonConforming_.push_back(message.type + " " + message.payload.dump());
        entries_.push_back({std::move(message), at});
        changed_.notify_all();
    }

    std::vector<Entry> entries() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return entries_;
    }
    std::vector<std::string> nonConforming() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return nonConforming_;
    }

    bool waitUntil(const std::function<bool(const std::vector<Entry>&)>& done,
                   std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return done(entries_); });
    }

    // The first message of that type (and command, for "Ack") with that request id.
    std::optional<Entry> find(const std::string& type, const std::optional<std::string>& requestID) const {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const Entry& entry : entries_) {
            if (entry.message.type == type && entry.message.requestID == requestID) return entry;
        }
        return std::nullopt;
    }
    bool waitFor(const std::string& type, const std::optional<std::string>& requestID,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        return waitUntil(
            [&](const std::vector<Entry>& entries) {
                for (const Entry& entry : entries) {
                    if (entry.message.type == type && entry.message.requestID == requestID) return true;
                }
                return false;
            },
            deadline);
    }

    // Samples of a session's blocks so far.
    static std::size_t samplesIn(const std::vector<Entry>& entries, const std::string& sessionID) {
        std::size_t count = 0;
        for (const Entry& entry : entries) {
            if (entry.message.type != "CaptureBlock" || entry.message.payload["sessionId"] != sessionID) continue;
            count += base64Decoded(entry.message.payload["samples"].get<std::string>())->size() / 2;
        }
        return count;
    }
    bool waitForSamples(const std::string& sessionID, std::size_t count,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        return waitUntil([&](const std::vector<Entry>& entries) { return samplesIn(entries, sessionID) >= count; },
                         deadline);
    }

    // The session's samples, block after block, with the first block's time.
    std::pair<std::vector<int16_t>, std::optional<uint64_t>> audio(const std::string& sessionID) const {
        std::vector<int16_t> samples;
        std::optional<uint64_t> first;
        for (const Entry& entry : entries()) {
            if (entry.message.type != "CaptureBlock" || entry.message.payload["sessionId"] != sessionID) continue;
            if (!first) first = std::stoull(entry.message.payload["timestamp"].get<std::string>());
            const auto bytes = *base64Decoded(entry.message.payload["samples"].get<std::string>());
            for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
                samples.push_back(
                    static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
            }
        }
        return {samples, first};
    }

    // Message types in order, "Ack" with its command ("Ack:StopCapture"), leaving out the
    // replies to the test's own settling requests.
    std::vector<std::string> types() const {
        std::vector<std::string> types;
        for (const Entry& entry : entries()) {
            if (entry.message.requestID && entry.message.requestID->starts_with("settle")) continue;
            std::string type = entry.message.type;
            if (type == "Ack") type += ":" + entry.message.payload["command"].get<std::string>();
            if (type == "Error") type += ":" + entry.message.payload["code"].get<std::string>();
            if (type == "CaptureFailed") type += ":" + entry.message.payload["captureFailure"].get<std::string>();
            if (types.empty() || type != "CaptureBlock" || types.back() != "CaptureBlock") types.push_back(type);
        }
        return types;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    std::vector<std::string> nonConforming_;
};

// A tone of `count` samples at 16 kHz.
inline std::vector<float> tone(std::size_t count, float amplitude = 0.25f, float hertz = 440.0f) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = amplitude * std::sin(2.0f * 3.14159265f * hertz * static_cast<float>(i) / 16000.0f);
    }
    return samples;
}

// A capture engine on a simulated desktop with a manual clock, anchored so that the main
// clock reads `mainAtStart` when uptime reads `start`.
struct CaptureBench {
    static constexpr uint64_t mainAtStart = 1'000'000'000'000;  // 1000 s

    std::shared_ptr<ManualClock> manualClock = std::make_shared<ManualClock>();
    std::shared_ptr<SimulatedDesktop> desktop = SimulatedDesktop::make(manualClock);
    ManualClock& clock = *manualClock;
    const uint64_t start = clock.uptimeNanoseconds();
    std::shared_ptr<SimulatedAudio> audio = desktop->component<SimulatedAudio>();
    std::shared_ptr<SimulatedPermissions> permissions = desktop->component<SimulatedPermissions>();
    CaptureLog log;
    std::shared_ptr<SystemMessageSink> sink = log.sink(desktop->clock());
    std::shared_ptr<NativeCapture> capture = NativeCapture::make(sink, {audio, permissions, desktop->clock()});

    ~CaptureBench() {
        capture->close();
        EXPECT_EQ(log.nonConforming(), std::vector<std::string>{});
    }

    void anchor() { capture->applyClock(mainAtStart, start); }
    uint64_t mainAt(uint64_t uptime) const { return mainAtStart + (uptime - start); }
    uint64_t mainAfter(std::chrono::nanoseconds sinceStart) const {
        return mainAtStart + static_cast<uint64_t>(sinceStart.count());
    }

    // Lets the clock run in 10 ms steps, waiting after each for the audio it brings to
    // `sessionID` (160 samples per step while the microphone hears something).
    void speak(const std::string& sessionID, std::chrono::milliseconds duration, std::size_t& expectedSamples) {
        for (auto done = std::chrono::milliseconds(0); done < duration; done += std::chrono::milliseconds(10)) {
            clock.advance(std::chrono::milliseconds(10));
            expectedSamples += 160;
            ASSERT_TRUE(log.waitForSamples(sessionID, expectedSamples)) << "after " << done.count() + 10 << " ms";
        }
    }

    // Every job queued on the control queue before now has run once this returns. A prepare
    // naming no device changes nothing: it is refused, or acknowledged during a capture.
    void settleControl(const std::string& token) {
        capture->prepare("no such device (settle)", token);
        ASSERT_TRUE(log.waitUntil([&](const std::vector<CaptureLog::Entry>& entries) {
            for (const auto& entry : entries) {
                if (entry.message.requestID == token) return true;
            }
            return false;
        }));
    }

    bool running() const { return audio->runningSessions(SimulatedAudio::builtInID) > 0; }

    // Waits until the device runs and the start request has been handled to its end.
    void awaitRunning(const std::string& device = SimulatedAudio::builtInID) {
        ASSERT_TRUE(eventually([&] { return audio->runningSessions(device) > 0; }));
        settleControl("settle-start-" + std::to_string(++settles));
    }
    int settles = 0;
};

}  // namespace norvel2::test
