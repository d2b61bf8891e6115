#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Norvel2Platform/Audio/Audio.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/ClockAnchor.h"
#include "Norvel2Platform/Dispatch/RepeatingTimer.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"
#include "Norvel2Platform/Permissions/Permissions.h"
#include "Norvel2System/Capture/CaptureDeviceMatch.h"
#include "Norvel2System/Capture/CaptureProcessor.h"
#include "Norvel2System/Capture/HostCapture.h"
#include "Norvel2System/SystemMessageSink.h"

namespace norvel2 {

// Records one microphone for one dictation session at a time and streams it to the main
// process as "CaptureStarted", "CaptureBlock" and "CaptureFailed" messages stamped with the
// main process's clock. The device session stays prepared between captures of one device.
//
// Threads: requests only queue a job on "Norvel2.capture-control" and return, except
// keepAlive, applyClock and close, which act on the caller's thread. Buffers arrive on
// "Norvel2.capture-samples"; every message and failure leaves through the sink on "Norvel2.capture-out",
// one job per message, so messages keep the order in which they were sent. `lock_` guards
// only the running capture and the clock anchor; nothing is called out under it.
// Messages queued before the engine is released (without close()) may still leave after the
// release, so the engine holds its sink weakly.
class NativeCapture final : public HostCapture,
                            public AudioSampleBufferDelegate,
                            public std::enable_shared_from_this<NativeCapture> {
public:
    struct Platform {
        std::shared_ptr<Audio> audio;
        std::shared_ptr<Permissions> permissions;
        std::shared_ptr<Clock> clock = systemClock();  // uptime; the queues and timers run on it
    };

    static constexpr std::chrono::nanoseconds watchdogInterval = std::chrono::seconds(1);
    static constexpr uint64_t keepAliveLimitNS = 9'999'999'999;  // a capture is abandoned above this
    static constexpr std::chrono::nanoseconds cutPollInterval = std::chrono::milliseconds(2);
    static constexpr std::chrono::nanoseconds stopDeadline = std::chrono::milliseconds(100);
    static constexpr std::chrono::nanoseconds releaseDeadline = std::chrono::milliseconds(200);

    // Registers the device and session observers and starts the keep-alive watchdog.
    static std::shared_ptr<NativeCapture> make(std::weak_ptr<SystemMessageSink> sink, Platform platform);
    ~NativeCapture() override;

    NativeCapture(const NativeCapture&) = delete;
    NativeCapture& operator=(const NativeCapture&) = delete;

    // Prepares (or keeps) the session of the device the label names; "Ack" or "Error".
    void prepare(const std::optional<std::string>& label, const std::optional<std::string>& requestID) override;
    // Starts a capture; success shows as "CaptureStarted" with the first audio, else "Error".
    void start(const std::string& sessionID, const std::optional<std::string>& label, bool agc,
               std::optional<uint64_t> pushToTalkKeyNS, const std::optional<std::string>& requestID) override;
    // Ends the capture of the session once audio up to `cutAtNS` (main clock) has arrived, or
    // 100 ms have passed; answers "Ack" {"command": command} (MessageType::stopCapture or cancelCapture).
    void stop(const std::string& sessionID, MessageType command, const std::optional<std::string>& requestID,
              std::optional<uint64_t> cutAtNS) override;
    // The push-to-talk hold pressed at `pressedAtMainNS` ended at `atMainNS`: stops the device
    // once audio up to the release has arrived (at most 200 ms later). Sends nothing.
    void released(uint64_t pressedAtMainNS, uint64_t atMainNS) override;
    // Refreshes the watchdog of the session's capture; always answers "Ack". Synchronous.
    void keepAlive(const std::string& sessionID, const std::optional<std::string>& requestID) override;
    // The clock anchor: `main` in the main process's clock is `peer` in uptime. Synchronous.
    void applyClock(uint64_t main, uint64_t peer);
    void applyClock(const ClockAnchor& anchor) override;
    // Stops everything without messages and waits until every message sent before has left
    // through the sink. Later requests are ignored. Not from the capture queues.
    void close() override;

    // The sample path (the data output's delegate), on the samples queue.
    void captureOutput(const AudioSampleBuffer& buffer) override;

private:
    struct Prepared {
        std::string uniqueID;
        std::shared_ptr<AudioCaptureSession> session;
    };
    struct Active {
        std::string sessionID;
        std::optional<std::string> requestID;  // of "StartCapture"
        Prepared capture;
        std::optional<uint64_t> pushToTalkKeyNS;
        CaptureProcessor processor;
        bool started = false;
        uint64_t lastKeepAlive = 0;   // uptime
        uint64_t deliveredUntil = 0;  // uptime
        std::optional<ClockAnchor> anchor;
    };
    // What an abort needs of the capture it was queued for.
    struct CaptureRef {
        std::string sessionID;
        Prepared capture;
    };
    NativeCapture(std::weak_ptr<SystemMessageSink> sink, Platform platform);
    void registerObservers();

    uint64_t now() const { return platform_.clock->uptimeNanoseconds(); }
    void send(SystemMessage message);
    void sendAck(MessageType command, const std::optional<std::string>& requestID);
    void fail(SystemErrorKind error, const std::optional<std::string>& requestID);
    // Runs `job` on the control queue while this object lives.
    void onControl(std::function<void(NativeCapture&)> job);
    void onControlAfter(std::chrono::nanoseconds delay, std::function<void(NativeCapture&)> job);
    void drainSamples();

    // Control-queue work.
    Prepared ensurePrepared(const std::string& label);
    void prepareJob(const std::string& label, const std::optional<std::string>& requestID);
    void startJob(const std::string& sessionID, const std::string& label, bool agc,
                  std::optional<uint64_t> pushToTalkKeyNS, const std::optional<std::string>& requestID);
    void stopJob(const std::string& sessionID, MessageType command, const std::optional<std::string>& requestID,
                 std::optional<uint64_t> cutAtNS);
    void finishStop(const std::string& sessionID, MessageType command, const std::optional<std::string>& requestID);
    void releasedJob(uint64_t pressedAtMainNS, uint64_t atMainNS);
    bool needsMoreAudio(const std::string& sessionID, uint64_t cutAtNS);
    void afterCut(const std::string& sessionID, std::optional<uint64_t> cutAtNS, uint64_t deadline,
                  std::function<void(NativeCapture&)> then);
    void watchdogFired();
    void deviceDisconnected(const std::string& uniqueID);
    void sessionFailed(const AudioCaptureSession* session);
    void abort(const CaptureRef& capture, contract::CaptureFailure failure);
    void unusable();

    const std::weak_ptr<SystemMessageSink> sink_;
    const Platform platform_;
    const std::shared_ptr<SerialQueue> control_;
    const std::shared_ptr<SerialQueue> samples_;
    const std::shared_ptr<SerialQueue> outbox_;

    std::mutex lock_;
    std::optional<Active> active_;       // under lock_
    std::optional<ClockAnchor> anchor_;  // under lock_

    // Control queue only.
    std::optional<Prepared> prepared_;
    std::optional<uint64_t> releasedPress_;
    bool closed_ = false;

    std::unique_ptr<RepeatingTimer> watchdog_;
    std::vector<std::shared_ptr<void>> observers_;
};

}  // namespace norvel2
