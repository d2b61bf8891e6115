/*
 * Runs microphone capture for the host. Requests and audio layer notifications become jobs on the
 * serial control queue. These jobs prepare and cache one session per device, start and stop the
 * active capture, and abort it on a disconnect, a runtime error or a missed keep-alive. Buffers
 * arrive on the samples queue at captureOutput, which turns them into CaptureStarted and
 * CaptureBlock messages through the active capture's CaptureProcessor. All outgoing messages pass
 * through the serial outbox queue in the order they were queued. active_ and anchor_ are shared
 * across threads under lock_, while prepared_, releasedPress_ and closed_ are used only from the
 * control queue.
 */
#include "Norvel2System/Capture/NativeCapture.h"

#include <algorithm>
#include <limits>

#include "Norvel2Contract/Acknowledgement.h"
#include "Norvel2Platform/Dispatch/DispatchError.h"
#include "Norvel2System/Capture/CaptureSamples.h"

namespace norvel2 {

namespace {

// Clamps at the maximum instead of wrapping: max - 1 plus 5 gives max.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The capture devices, as device matching sees them.
std::vector<CaptureDeviceMatch::Device> matchingCandidates(const std::vector<AudioCaptureDevice>& devices) {
    std::vector<CaptureDeviceMatch::Device> candidates;
    for (const AudioCaptureDevice& device : devices) candidates.push_back({device.uniqueID, device.localizedName});
    return candidates;
}

}  // namespace

// Construction must go through make: weak_from_this needs a shared_ptr owner before observers and
// the watchdog are wired up.
std::shared_ptr<NativeCapture> NativeCapture::make(std::weak_ptr<SystemMessageSink> sink, Platform platform) {
    std::shared_ptr<NativeCapture> capture(new NativeCapture(std::move(sink), std::move(platform)));
    capture->registerObservers();
    std::weak_ptr<NativeCapture> weak = capture;
    // The watchdog fires on the control queue and holds only a weak reference, so it never keeps
    // the capture alive.
    capture->watchdog_ = std::make_unique<RepeatingTimer>(*capture->control_, watchdogInterval, [weak] {
        if (auto self = weak.lock()) self->watchdogFired();
    });
    capture->watchdog_->start();
    return capture;
}

NativeCapture::NativeCapture(std::weak_ptr<SystemMessageSink> sink, Platform platform)
    : sink_(std::move(sink)),
      platform_(std::move(platform)),
      control_(std::make_shared<SerialQueue>("Norvel2.capture-control", platform_.clock)),
      samples_(std::make_shared<SerialQueue>("Norvel2.capture-samples", platform_.clock)),
      outbox_(std::make_shared<SerialQueue>("Norvel2.capture-out", platform_.clock)) {}

// Clearing the observers stops further device and session callbacks.
NativeCapture::~NativeCapture() {
    observers_.clear();
    if (watchdog_) watchdog_->cancel();
}

void NativeCapture::registerObservers() {
    std::weak_ptr<NativeCapture> weak = weak_from_this();
    // Notifications are moved onto the control queue so that they are serialised with requests.
    observers_.push_back(platform_.audio->observeDeviceDisconnected([weak](const std::string& uniqueID) {
        if (auto self = weak.lock()) {
            self->onControl([uniqueID](NativeCapture& capture) { capture.deviceDisconnected(uniqueID); });
        }
    }));
    observers_.push_back(platform_.audio->observeSessionRuntimeError([weak](const AudioCaptureSession* session) {
        // Only compared, never called: the session may be gone by the time the job runs.
        if (auto self = weak.lock()) {
            self->onControl([session](NativeCapture& capture) { capture.sessionFailed(session); });
        }
    }));
}

// MARK: - Requests

void NativeCapture::prepare(const std::optional<std::string>& label, const std::optional<std::string>& requestID) {
    // A missing label becomes "", which device matching reads as the default device.
    onControl(
        [label = label.value_or(""), requestID](NativeCapture& capture) { capture.prepareJob(label, requestID); });
}

void NativeCapture::start(const std::string& sessionID, const std::optional<std::string>& label, bool agc,
                          std::optional<uint64_t> pushToTalkKeyNS, const std::optional<std::string>& requestID) {
    onControl([sessionID, label = label.value_or(""), agc, pushToTalkKeyNS, requestID](NativeCapture& capture) {
        capture.startJob(sessionID, label, agc, pushToTalkKeyNS, requestID);
    });
}

void NativeCapture::stop(const std::string& sessionID, MessageType command, const std::optional<std::string>& requestID,
                         std::optional<uint64_t> cutAtNS) {
    onControl([sessionID, command, requestID, cutAtNS](NativeCapture& capture) {
        capture.stopJob(sessionID, command, requestID, cutAtNS);
    });
}

void NativeCapture::released(uint64_t pressedAtMainNS, uint64_t atMainNS) {
    onControl([pressedAtMainNS, atMainNS](NativeCapture& capture) { capture.releasedJob(pressedAtMainNS, atMainNS); });
}

// Handled on the caller's thread rather than queued. The ack is sent even when the session id
// matches nothing.
void NativeCapture::keepAlive(const std::string& sessionID, const std::optional<std::string>& requestID) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (active_ && active_->sessionID == sessionID) active_->lastKeepAlive = now();
    }
    sendAck(MessageType::captureKeepAlive, requestID);
}

// Captures that have not received their first buffer pick this anchor up; started ones keep their
// own.
void NativeCapture::applyClock(uint64_t main, uint64_t peer) {
    std::lock_guard<std::mutex> guard(lock_);
    anchor_ = ClockAnchor{main, peer};
}

void NativeCapture::applyClock(const ClockAnchor& anchor) { applyClock(anchor.main, anchor.peer); }

void NativeCapture::close() {
    try {
        // Because it runs synchronously on the control queue, close follows every job already
        // queued, and closed_ makes later jobs return at once. A dropped active capture gets no
        // message.
        control_->sync([this] {
            closed_ = true;
            if (watchdog_) watchdog_->cancel();
            std::shared_ptr<AudioCaptureSession> running;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (active_) running = active_->capture.session;
            }
            if (running) running->stopRunning();
            drainSamples();
            {
                std::lock_guard<std::mutex> guard(lock_);
                active_.reset();
            }
            prepared_.reset();
        });
        // An empty sync waits until messages already queued have reached the sink.
        outbox_->sync([] {});
    } catch (const DispatchError&) {
        // Called on a capture queue or after the queues stopped: nothing more can be done.
    }
}

// MARK: - Sending and queues

void NativeCapture::send(SystemMessage message) {
    outbox_->async([sink = sink_, message = std::move(message)]() mutable {
        sendThrough(sink, message.type, std::move(message.payload), message.requestID);
    });
}

void NativeCapture::sendAck(MessageType command, const std::optional<std::string>& requestID) {
    send({MessageType::ack, ackRecord(command), requestID});
}

void NativeCapture::fail(SystemErrorKind error, const std::optional<std::string>& requestID) {
    outbox_->async([sink = sink_, error, requestID] { failThrough(sink, error, requestID); });
}

// Jobs that run after the capture is destroyed do nothing.
void NativeCapture::onControl(std::function<void(NativeCapture&)> job) {
    control_->async([weak = weak_from_this(), job = std::move(job)] {
        if (auto self = weak.lock()) job(*self);
    });
}

void NativeCapture::onControlAfter(std::chrono::nanoseconds delay, std::function<void(NativeCapture&)> job) {
    control_->asyncAfter(delay, [weak = weak_from_this(), job = std::move(job)] {
        if (auto self = weak.lock()) job(*self);
    });
}

void NativeCapture::drainSamples() {
    // Buffers handed over before the session stopped finish before the capture is taken out.
    try {
        samples_->sync([] {});
    } catch (const DispatchError&) {
        // The samples queue has stopped: nothing is left to drain.
    }
}

// MARK: - Preparing and starting

NativeCapture::Prepared NativeCapture::ensurePrepared(const std::string& label) {
    // Permission is checked on every call, even when a cached session could be reused.
    if (platform_.permissions->microphoneAuthorization() != MicrophoneAuthorization::authorized) {
        throw SystemError(SystemErrorKind::microphoneNotAuthorized);
    }
    const std::vector<AudioCaptureDevice> found = platform_.audio->captureDevices();
    const auto uniqueID =
        CaptureDeviceMatch::uniqueID(label, matchingCandidates(found), platform_.audio->defaultCaptureDeviceID());
    if (!uniqueID) throw SystemError(SystemErrorKind::captureDeviceUnmatched);
    const auto device =
        std::find_if(found.begin(), found.end(), [&](const AudioCaptureDevice& d) { return d.uniqueID == *uniqueID; });
    if (device == found.end()) throw SystemError(SystemErrorKind::captureDeviceUnmatched);

    // The cached session is reused only for the same device. Permission and device presence have
    // still been checked above.
    if (prepared_ && prepared_->uniqueID == *uniqueID) return *prepared_;

    // The cache is cleared first, so a throw below leaves nothing cached.
    prepared_.reset();
    auto session = platform_.audio->makeCaptureSession();
    auto input = platform_.audio->makeDeviceInput(*uniqueID);
    if (!session->canAddInput(*input)) throw SystemError(SystemErrorKind::captureFailed);
    session->addInput(input);
    // Mono unless the device reports 2 or more channels. Wider devices are requested as stereo.
    const uint32_t channels = !device->activeFormatChannels || *device->activeFormatChannels < 2 ? 1 : 2;
    auto output = platform_.audio->makeDataOutput(AudioOutputSettings{speechSampleRate, channels});
    // Buffers will arrive on samples_, at captureOutput.
    output->setSampleBufferDelegate(weak_from_this(), samples_);
    if (!session->canAddOutput(*output)) throw SystemError(SystemErrorKind::captureFailed);
    session->addOutput(output);
    prepared_ = Prepared{*uniqueID, session};
    return *prepared_;
}

void NativeCapture::prepareJob(const std::string& label, const std::optional<std::string>& requestID) {
    if (closed_) return;
    bool capturing;
    {
        std::lock_guard<std::mutex> guard(lock_);
        capturing = active_.has_value();
    }
    // While a capture runs nothing is prepared, but the request is still acknowledged.
    if (!capturing) {
        try {
            ensurePrepared(label);
        } catch (...) {
            fail(systemErrorKind(std::current_exception(), SystemErrorKind::captureFailed), requestID);
            return;
        }
    }
    sendAck(MessageType::prepareCapture, requestID);
}

void NativeCapture::startJob(const std::string& sessionID, const std::string& label, bool agc,
                             std::optional<uint64_t> pushToTalkKeyNS, const std::optional<std::string>& requestID) {
    if (closed_) return;
    // A release already seen for this press or a later one means the key went up before the start
    // ran. For example, releasedPress_ 500 against a key time of 400 is cancelled.
    if (pushToTalkKeyNS && releasedPress_ && *releasedPress_ >= *pushToTalkKeyNS) {
        fail(SystemErrorKind::captureCancelled, requestID);
        return;
    }
    Prepared capture;
    try {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Checked before ensurePrepared so that a running capture's cached session is never
            // replaced.
            if (active_) throw SystemError(SystemErrorKind::captureBusy);
        }
        capture = ensurePrepared(label);
    } catch (...) {
        fail(systemErrorKind(std::current_exception(), SystemErrorKind::captureFailed), requestID);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        // There is no ack on success: the CaptureStarted sent with the first usable buffer carries
        // this requestID. deliveredUntil starts at 0, and the anchor may still be empty.
        active_ =
            Active{sessionID, requestID, capture, pushToTalkKeyNS, CaptureProcessor(agc), false, now(), 0, anchor_};
    }
    // Started outside lock_, which captureOutput takes for every buffer.
    capture.session->startRunning();
    if (!capture.session->isRunning()) {
        bool started = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // A session that ran long enough to deliver audio stopped with a notification
            // (disconnect, runtime error) whose abort reports it; an "Error" would follow
            // its own "CaptureStarted".
            started = active_ && active_->sessionID == sessionID && active_->started;
            if (!started) active_.reset();
        }
        if (!started) {
            prepared_.reset();
            fail(SystemErrorKind::captureFailed, requestID);
        }
    }
}

// MARK: - The sample path

void NativeCapture::captureOutput(const AudioSampleBuffer& buffer) {
    const auto floats = CaptureSamples::floats(buffer);
    // The presentation time is read in nanoseconds. A missing or negative time leaves no main
    // time, so the buffer is unusable.
    const auto start = buffer.presentationTime.valueInTimescale(1'000'000'000);
    std::vector<SystemMessage> batch;
    bool usable = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // With no active capture, the buffer is dropped without any report.
        if (!active_) return;
        Active& active = *active_;
        if (floats) {
            // The first buffer fixes the capture's anchor; a later ClockSyncApply does not
            // shift the times of a capture that has begun.
            if (!active.anchor) active.anchor = anchor_;
            std::optional<uint64_t> mainStart;
            if (active.anchor && start && *start >= 0)
                mainStart = active.anchor->mainTime(static_cast<uint64_t>(*start));
            // Every block time of the buffer must fit the wire's decimal strings.
            const uint64_t frames = floats->values.size() / static_cast<std::size_t>(floats->channels);
            // The subtraction keeps the last block's time within largestWireTime without
            // overflowing on the addition.
            if (mainStart && frames * nanosecondsPerSample <= largestWireTime - *mainStart) {
                usable = true;
                if (!active.started) {
                    active.started = true;
                    Schema started;
                    started.sessionID = active.sessionID;
                    batch.push_back({MessageType::captureStarted, std::move(started), active.requestID});
                }
                const auto output = active.processor.process(floats->values, floats->channels);
                // deliveredUntil stays on the buffers' own clock, and needsMoreAudio compares it
                // against the cut converted with the anchor.
                active.deliveredUntil =
                    saturatingAdd(static_cast<uint64_t>(*start), output.samples.size() * nanosecondsPerSample);
                auto blocks = CaptureSamples::blocks(output.samples, active.sessionID, *mainStart);
                std::move(blocks.begin(), blocks.end(), std::back_inserter(batch));
            }
        }
    }
    // Sent after lock_ is released, in the order the batch was built.
    for (SystemMessage& message : batch) send(std::move(message));
    // Any unusable buffer (wrong format, no time, too late a time) ends the capture with
    // captureFailed.
    if (!usable) unusable();
}

void NativeCapture::unusable() {
    std::optional<CaptureRef> seen;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A snapshot of the session id and capture, so the queued abort acts only if that same
        // capture is still active.
        if (active_) seen = CaptureRef{active_->sessionID, active_->capture};
    }
    if (!seen) return;
    onControl([seen = std::move(*seen)](NativeCapture& capture) {
        capture.abort(seen, contract::CaptureFailure::captureFailed);
    });
}

// MARK: - Stopping at a cut

bool NativeCapture::needsMoreAudio(const std::string& sessionID, uint64_t cutAtNS) {
    std::shared_ptr<AudioCaptureSession> session;
    uint64_t deliveredUntil;
    ClockAnchor anchor;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // With no anchor yet, the cut cannot be placed, so the stop proceeds at once.
        if (!active_ || active_->sessionID != sessionID || !active_->anchor) return false;
        session = active_->capture.session;
        deliveredUntil = active_->deliveredUntil;
        anchor = *active_->anchor;
    }
    // A stopped session delivers nothing more, so waiting would be pointless.
    if (!session->isRunning()) return false;
    // A cut too far ahead to convert waits for the deadline rather than wrapping around.
    return deliveredUntil < anchor.uptime(cutAtNS);
}

void NativeCapture::afterCut(const std::string& sessionID, std::optional<uint64_t> cutAtNS, uint64_t deadline,
                             std::function<void(NativeCapture&)> then) {
    if (closed_) return;
    // The check is repeated every cutPollInterval until the audio reaches the cut, the fixed
    // deadline passes or the session ends; then `then` runs.
    if (cutAtNS && now() < deadline && needsMoreAudio(sessionID, *cutAtNS)) {
        onControlAfter(cutPollInterval, [sessionID, cutAtNS, deadline, then = std::move(then)](NativeCapture& capture) {
            capture.afterCut(sessionID, cutAtNS, deadline, then);
        });
        return;
    }
    then(*this);
}

void NativeCapture::stopJob(const std::string& sessionID, MessageType command,
                            const std::optional<std::string>& requestID, std::optional<uint64_t> cutAtNS) {
    if (closed_) return;
    bool ours;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ours = active_ && active_->sessionID == sessionID;
    }
    // Stopping an unknown or already-ended session is acknowledged, not failed.
    if (!ours) {
        sendAck(command, requestID);
        return;
    }
    const uint64_t deadline = deadlineAfter(*platform_.clock, stopDeadline);
    afterCut(sessionID, cutAtNS, deadline, [sessionID, command, requestID](NativeCapture& capture) {
        capture.finishStop(sessionID, command, requestID);
    });
}

void NativeCapture::finishStop(const std::string& sessionID, MessageType command,
                               const std::optional<std::string>& requestID) {
    std::optional<CaptureRef> seen;
    std::optional<std::string> startRequestID;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (active_ && active_->sessionID == sessionID) {
            seen = CaptureRef{active_->sessionID, active_->capture};
            startRequestID = active_->requestID;
        }
    }
    if (!seen) {
        sendAck(command, requestID);
        return;
    }
    // Draining after the stop queues the last buffers' blocks before the reply below.
    seen->capture.session->stopRunning();
    drainSamples();
    bool started = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (active_ && active_->sessionID == sessionID) {
            started = active_->started;
            active_.reset();
        }
    }
    // The start request receives its error first, and the stop is acknowledged after it.
    if (!started) {
        // Nothing was recorded: the session may be at fault, so the next capture makes a new one.
        if (prepared_ && prepared_->session == seen->capture.session) prepared_.reset();
        fail(SystemErrorKind::captureCancelled, startRequestID);
    }
    sendAck(command, requestID);
}

void NativeCapture::releasedJob(uint64_t pressedAtMainNS, uint64_t atMainNS) {
    // The press is recorded before the closed_ check, and the latest press is kept, so a start
    // that is still queued for an earlier or equal press gets cancelled.
    releasedPress_ = std::max(releasedPress_.value_or(0), pressedAtMainNS);
    if (closed_) return;
    std::string sessionID;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Only the release of the key that started this capture counts.
        if (!active_ || active_->pushToTalkKeyNS != pressedAtMainNS) return;
        sessionID = active_->sessionID;
    }
    const uint64_t deadline = deadlineAfter(*platform_.clock, releaseDeadline);
    afterCut(sessionID, atMainNS, deadline, [sessionID](NativeCapture& capture) {
        std::shared_ptr<AudioCaptureSession> session;
        {
            std::lock_guard<std::mutex> guard(capture.lock_);
            if (capture.active_ && capture.active_->sessionID == sessionID) session = capture.active_->capture.session;
        }
        // The capture stays active until its stop, which then finds the device stopped.
        if (session) session->stopRunning();
    });
}

// MARK: - Failures

void NativeCapture::watchdogFired() {
    if (closed_) return;
    std::optional<CaptureRef> stale;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const uint64_t current = now();
        // The current > last test keeps the unsigned subtraction from wrapping if the clock reads
        // behind the last keep-alive.
        if (active_ && current > active_->lastKeepAlive && current - active_->lastKeepAlive > keepAliveLimitNS) {
            stale = CaptureRef{active_->sessionID, active_->capture};
        }
    }
    if (stale) abort(*stale, contract::CaptureFailure::mainUnavailable);
}

void NativeCapture::deviceDisconnected(const std::string& uniqueID) {
    // The cached session for the device is dropped even after close.
    if (prepared_ && prepared_->uniqueID == uniqueID) prepared_.reset();
    if (closed_) return;
    std::optional<CaptureRef> affected;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (active_ && active_->capture.uniqueID == uniqueID)
            affected = CaptureRef{active_->sessionID, active_->capture};
    }
    if (affected) abort(*affected, contract::CaptureFailure::deviceDisconnected);
}

void NativeCapture::sessionFailed(const AudioCaptureSession* session) {
    // Pointers are only compared here.
    if (prepared_ && prepared_->session.get() == session) prepared_.reset();
    if (closed_) return;
    std::optional<CaptureRef> affected;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (active_ && active_->capture.session.get() == session) {
            affected = CaptureRef{active_->sessionID, active_->capture};
        }
    }
    if (affected) abort(*affected, contract::CaptureFailure::captureFailed);
}

void NativeCapture::abort(const CaptureRef& capture, contract::CaptureFailure failure) {
    if (closed_) return;
    // Stopping and draining first means blocks from buffers already delivered are sent before the
    // failure.
    capture.capture.session->stopRunning();
    drainSamples();
    if (prepared_ && prepared_->session == capture.capture.session) prepared_.reset();
    std::optional<Active> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (active_ && active_->sessionID == capture.sessionID) {
            // The optional is reset explicitly because a moved-from optional still holds a value.
            // A second abort for the same capture finds nothing and returns.
            taken = std::move(active_);
            active_.reset();
        }
    }
    if (!taken) return;
    // A started capture reports CaptureFailed. One that never started answers its start request
    // with captureLost.
    if (taken->started) {
        Schema failed;
        failed.sessionID = taken->sessionID;
        failed.captureFailure = failure;
        send({MessageType::captureFailed, std::move(failed), std::nullopt});
    } else {
        fail(SystemErrorKind::captureLost, taken->requestID);
    }
}

}  // namespace norvel2
