/*
 * Simulates the audio stack for a SimulatedDesktop: devices, capture sessions, notification
 * observers and hardware process objects, all guarded by the desktop mutex. Sound enters through
 * feed (or a WAV file decoded to mono floats) and waits per device as pending feeds. When a
 * session on that device is running, the pending feeds become interleaved float buffers, one per
 * output, each wrapped in a Delivery. Deliveries are built under the lock and handed to the
 * output's task queue after the lock is released. Each task rechecks the session's running flag
 * and generation before calling the delegate outside the lock. Disconnect and runtime-error
 * observers are likewise called after unlocking, on the thread that triggered them.
 */
#include "Norvel2Platform/Audio/SimulatedAudio.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Norvel2Platform/Process/BoundedFile.h"

namespace norvel2 {

namespace {

// Status thrown by makeDeviceInput when no device has the requested id.
constexpr int32_t badDeviceStatus = fourCharacterCode("!dev");

// Carries only the device id, which Session::addInput copies into the session.
class SimulatedInput final : public AudioDeviceInput {
public:
    explicit SimulatedInput(std::string uniqueID) : uniqueID_(std::move(uniqueID)) {}
    const std::string& deviceUniqueID() const override { return uniqueID_; }

private:
    std::string uniqueID_;
};

// Assembles the value from bytes, so the result does not depend on host byte order.
uint32_t readLittleEndian32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t readLittleEndian16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Checks the RIFF/WAVE header and walks the chunks, requiring a fmt chunk before the data chunk.
// The format must be PCM at speechSampleRate, 16 bits, with a nonzero channel count. Returns the
// first data chunk mixed down to mono floats and throws runtime_error on anything else.
std::vector<float> readWaveFile(const std::string& path, SimulatedAudio::WaveChannels accepted) {
    const std::vector<unsigned char> bytes = readBoundedFile(path, SimulatedAudio::maximumWaveFileBytes, "WAV file");
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        throw std::runtime_error("not a WAV file: " + path);
    }
    std::optional<uint16_t> channels;
    std::size_t offset = 12;
    // Each chunk starts with an 8-byte header (4-byte id, 4-byte little-endian size); the loop
    // ends once no full header fits.
    while (offset + 8 <= bytes.size()) {
        const unsigned char* chunk = bytes.data() + offset;
        const uint32_t size = readLittleEndian32(chunk + 4);
        const std::size_t body = offset + 8;
        // Compares against the bytes that remain instead of adding size to body, so a huge 32-bit
        // size cannot wrap the sum.
        if (size > bytes.size() - body) throw std::runtime_error("truncated WAV chunk: " + path);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16) throw std::runtime_error("short WAV format: " + path);
            const unsigned char* f = bytes.data() + body;
            // Standard fmt layout: format tag at 0 (1 means PCM), channel count at 2, sample rate
            // at 4, bits per sample at 14.
            if (readLittleEndian16(f) != 1 || readLittleEndian32(f + 4) != speechSampleRate ||
                readLittleEndian16(f + 14) != 16 || readLittleEndian16(f + 2) == 0) {
                throw std::runtime_error("not 16 kHz 16-bit PCM: " + path);
            }
            channels = readLittleEndian16(f + 2);
            // In monoOnly mode a stereo or wider file is rejected, even though the mixing below
            // could handle it.
            if (accepted == SimulatedAudio::WaveChannels::monoOnly && *channels != 1) {
                throw std::runtime_error(std::to_string(*channels) +
                                         " channels; the microphone delivers mono 16 kHz 16-bit PCM only: " + path);
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!channels) throw std::runtime_error("WAV data before its format: " + path);
            // Two bytes per sample per channel, so an 8-byte stereo chunk holds 2 frames; a
            // trailing partial frame is ignored.
            const std::size_t frames = size / (2u * *channels);
            std::vector<float> mono(frames);
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0;
                for (uint16_t c = 0; c < *channels; ++c) {
                    const auto sample =
                        static_cast<int16_t>(readLittleEndian16(bytes.data() + body + 2 * (i * *channels + c)));
                    // Dividing by 32768 maps -32768..32767 onto -1.0 up to just under 1.0.
                    sum += static_cast<float>(sample) / 32768.0f;
                }
                // Averages the channels, so stereo samples 0.5 and -0.5 mix to 0.
                mono[i] = sum / static_cast<float>(*channels);
            }
            return mono;
        }
        // Chunk bodies are padded to an even length, so a 3-byte body advances past 4 bytes.
        offset = body + size + (size & 1);
    }
    // Reached when the chunks end without a data chunk, including a file that has only a fmt
    // chunk.
    throw std::runtime_error("WAV file without data: " + path);
}

}  // namespace

// A data output; its delegate and queue are guarded by the desktop mutex.
class SimulatedOutput final : public AudioDataOutput {
public:
    // The desktop reference provides the mutex. The settings are fixed here and later read by
    // playPendingLocked for the reported rate and the channel count.
    SimulatedOutput(SimulatedDesktop& desktop, AudioOutputSettings settings) : desktop_(desktop), settings(settings) {}

    // Deliveries already built keep the queue they copied. The delegate, however, is looked up
    // when each task runs, so a new delegate also receives buffers that are already queued.
    void setSampleBufferDelegate(std::weak_ptr<AudioSampleBufferDelegate> delegate,
                                 std::shared_ptr<TaskQueue> queue) override {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        this->delegate = std::move(delegate);
        this->queue = std::move(queue);
    }

    SimulatedDesktop& desktop_;
    const AudioOutputSettings settings;
    std::weak_ptr<AudioSampleBufferDelegate> delegate;
    std::shared_ptr<TaskQueue> queue;
};

// A capture session; its state is guarded by the desktop mutex. It keeps the desktop alive.
// Complete before the session, whose member functions hold vectors of it.
struct SimulatedAudio::Delivery {
    // Holding the session keeps it, and through it the desktop, alive until the task runs.
    std::shared_ptr<Session> session;
    // The session's generation when the delivery was built; a task whose generation no longer
    // matches is dropped.
    uint64_t generation;
    std::shared_ptr<SimulatedOutput> output;
    // Copied at build time, so a later setSampleBufferDelegate does not redirect deliveries that
    // already exist.
    std::shared_ptr<TaskQueue> queue;
    AudioSampleBuffer buffer;
    // Due time for asyncAfter; realTime pacing sets it to the end of the buffer.
    std::optional<uint64_t> at;  // uptime; none: at once
};

// A session holds one device (the first input added) and a list of simulated outputs; running and
// generation decide whether queued deliveries reach delegates. SimulatedAudio reads and writes
// these members directly while holding the desktop mutex.
class SimulatedAudio::Session final : public AudioCaptureSession, public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<SimulatedDesktop> desktop, SimulatedAudio& audio)
        : desktop_(std::move(desktop)), audio_(audio) {}

    // Ignores which input is offered; returns false once a device is set or while inputs are
    // refused.
    bool canAddInput(const AudioDeviceInput&) const override {
        std::lock_guard<std::mutex> guard(desktop_->mutex());
        return !audio_.refusesInputs_ && !deviceID;
    }
    void addInput(std::shared_ptr<AudioDeviceInput> input) override {
        std::lock_guard<std::mutex> guard(desktop_->mutex());
        // A second input is silently ignored and the first device stays.
        if (!deviceID) deviceID = input->deviceUniqueID();
    }
    bool canAddOutput(const AudioDataOutput& output) const override {
        std::lock_guard<std::mutex> guard(desktop_->mutex());
        // Only outputs made by this simulation are accepted.
        return !audio_.refusesOutputs_ && dynamic_cast<const SimulatedOutput*>(&output) != nullptr;
    }
    void addOutput(std::shared_ptr<AudioDataOutput> output) override {
        std::lock_guard<std::mutex> guard(desktop_->mutex());
        // Outputs are not deduplicated: the same output added twice receives every buffer twice,
        // and foreign outputs are dropped.
        if (auto simulated = std::dynamic_pointer_cast<SimulatedOutput>(output)) outputs.push_back(simulated);
    }
    // Does nothing when already running or when no input is set. If the device is gone or set to
    // fail, it logs and leaves the session stopped. Otherwise it starts a new generation and plays
    // the pending feeds, dispatching them after the lock so no queue call is made while the mutex
    // is held.
    void startRunning() override {
        std::vector<Delivery> deliveries;
        {
            std::lock_guard<std::mutex> guard(desktop_->mutex());
            if (running || !deviceID) return;
            const Device* device = audio_.deviceLocked(*deviceID);
            if (!device || device->failsToRun) {
                desktop_->log("audio", "session refused to run device=" + *deviceID);
                return;
            }
            running = true;
            // A fresh generation means tasks from an earlier run are dropped even if the session
            // restarts before they execute.
            ++generation;
            // Pending sound starts at the moment of starting, not where an earlier run left off.
            cursor = desktop_->now();
            desktop_->log("audio", "session start device=" + *deviceID);
            deliveries = audio_.playPendingLocked(*this, *deviceID);
        }
        dispatch(std::move(deliveries));
    }
    void stopRunning() override {
        std::lock_guard<std::mutex> guard(desktop_->mutex());
        stopLocked("session stop");
    }
    bool isRunning() const override {
        std::lock_guard<std::mutex> guard(desktop_->mutex());
        return running;
    }

    // The caller must hold the desktop mutex; does nothing when the session is not running, and
    // logs `what` as the event.
    void stopLocked(const std::string& what) {
        if (!running) return;
        running = false;
        ++generation;  // buffers not yet handed over are dropped
        desktop_->log("audio", what + " device=" + deviceID.value_or(""));
    }

    const std::shared_ptr<SimulatedDesktop> desktop_;
    // Used under the mutex for the refusal flags, the device list, pending feeds and the
    // delivered-buffer count.
    SimulatedAudio& audio_;
    std::optional<std::string> deviceID;
    std::vector<std::shared_ptr<SimulatedOutput>> outputs;
    bool running = false;
    uint64_t generation = 0;
    // Each played feed advances this, so consecutive feeds are timed back to back without overlap.
    uint64_t cursor = 0;  // uptime at which the next fed sound starts
};

// Starts with a built-in one-channel device that has no input failure, runs normally, and is the
// default.
SimulatedAudio::SimulatedAudio(SimulatedDesktop& desktop) : desktop_(desktop) {
    devices_.push_back({builtInID, builtInName, 1, std::nullopt, false});
    defaultID_ = builtInID;
}

SimulatedAudio::~SimulatedAudio() = default;

// MARK: - Audio

std::vector<AudioCaptureDevice> SimulatedAudio::captureDevices() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    std::vector<AudioCaptureDevice> found;
    for (const Device& device : devices_) found.push_back({device.uniqueID, device.name, device.activeFormatChannels});
    return found;
}

std::optional<std::string> SimulatedAudio::defaultCaptureDeviceID() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return defaultID_;
}

std::shared_ptr<AudioCaptureSession> SimulatedAudio::makeCaptureSession() {
    // Made before locking; desktop_.shared_from_this requires the desktop to be owned by a
    // shared_ptr.
    auto session = std::make_shared<Session>(desktop_.shared_from_this(), *this);
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // Pruning expired entries on every creation keeps sessions_ from growing with released
    // sessions.
    std::erase_if(sessions_, [](const std::weak_ptr<Session>& weak) { return weak.expired(); });
    sessions_.push_back(session);
    // Counts every session ever made, not only live ones.
    ++sessionsMade_;
    desktop_.log("audio", "session make");
    return session;
}

std::shared_ptr<AudioDeviceInput> SimulatedAudio::makeDeviceInput(const std::string& uniqueID) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    const Device* device = deviceLocked(uniqueID);
    // An unknown id gives badDeviceStatus; otherwise a configured input failure status is thrown.
    if (!device) throw AudioStatusError(badDeviceStatus);
    if (device->inputFailure) throw AudioStatusError(*device->inputFailure);
    return std::make_shared<SimulatedInput>(uniqueID);
}

std::shared_ptr<AudioDataOutput> SimulatedAudio::makeDataOutput(const AudioOutputSettings& settings) {
    // No lock is needed because the output is not registered anywhere until a session adds it.
    return std::make_shared<SimulatedOutput>(desktop_, settings);
}

std::shared_ptr<void> SimulatedAudio::observeDeviceDisconnected(std::function<void(const std::string&)> handler) {
    uint64_t id;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        // One counter serves both observer maps, so ids never collide and removeObserver can erase
        // from both.
        id = nextObserver_++;
        disconnectObservers_.emplace(id, std::move(handler));
    }
    // The token is a null shared_ptr whose deleter runs when the last copy is released. It holds
    // the desktop weakly, so a token that outlives the desktop removes nothing.
    return std::shared_ptr<void>(nullptr, [weak = desktop_.weak_from_this(), id](void*) {
        if (auto desktop = weak.lock()) desktop->componentRef<SimulatedAudio>().removeObserver(id);
    });
}

std::shared_ptr<void> SimulatedAudio::observeSessionRuntimeError(
    std::function<void(const AudioCaptureSession*)> handler) {
    uint64_t id;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        id = nextObserver_++;
        runtimeErrorObservers_.emplace(id, std::move(handler));
    }
    return std::shared_ptr<void>(nullptr, [weak = desktop_.weak_from_this(), id](void*) {
        if (auto desktop = weak.lock()) desktop->componentRef<SimulatedAudio>().removeObserver(id);
    });
}

// Erases from both maps; an unknown or already removed id does nothing.
void SimulatedAudio::removeObserver(uint64_t id) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    disconnectObservers_.erase(id);
    runtimeErrorObservers_.erase(id);
}

bool SimulatedAudio::hasProcessObjectList() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return processListAvailable_;
}

int32_t SimulatedAudio::processObjectListSize(uint32_t& bytes) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // Unavailability is checked before a configured failure, so an unavailable list always reports
    // unknown property.
    if (!processListAvailable_) return audioHardwareUnknownPropertyError;
    if (processListFailure_) return *processListFailure_;
    // Four bytes per process object: 3 processes give 12.
    bytes = static_cast<uint32_t>(processes_.size() * sizeof(uint32_t));
    return audioHardwareNoError;
}

int32_t SimulatedAudio::processObjectList(std::vector<uint32_t>& objects) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    if (!processListAvailable_) return audioHardwareUnknownPropertyError;
    if (processListFailure_) return *processListFailure_;
    // The output is cleared only once the call is known to succeed, so a failure leaves the
    // caller's vector untouched.
    objects.clear();
    // Vanished objects stay in the list, but property queries on them fail.
    for (const auto& [object, process] : processes_) objects.push_back(object);
    return audioHardwareNoError;
}

int32_t SimulatedAudio::processIsRunningInput(uint32_t object, uint32_t& running) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    const auto found = processes_.find(object);
    // A vanished object answers like a removed one; a configured failure is returned only for
    // objects still present.
    if (found == processes_.end() || found->second.vanished) return audioHardwareBadObjectError;
    if (found->second.failure) return *found->second.failure;
    running = found->second.runningInput ? 1 : 0;
    return audioHardwareNoError;
}

int32_t SimulatedAudio::processPID(uint32_t object, int32_t& pid) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    const auto found = processes_.find(object);
    if (found == processes_.end() || found->second.vanished) return audioHardwareBadObjectError;
    if (found->second.failure) return *found->second.failure;
    pid = found->second.pid;
    return audioHardwareNoError;
}

// MARK: - Devices

const SimulatedAudio::Device* SimulatedAudio::deviceLocked(const std::string& uniqueID) const {
    // The caller must hold the mutex; the returned pointer is valid only until devices_ changes.
    for (const Device& device : devices_) {
        if (device.uniqueID == uniqueID) return &device;
    }
    return nullptr;
}

// Returns strong references to the sessions still alive; the caller holds them, and disconnect
// releases them after unlocking.
std::vector<std::shared_ptr<SimulatedAudio::Session>> SimulatedAudio::sessionsLocked() {
    std::vector<std::shared_ptr<Session>> live;
    for (const auto& weak : sessions_) {
        if (auto session = weak.lock()) live.push_back(std::move(session));
    }
    return live;
}

void SimulatedAudio::addDevice(const std::string& uniqueID, const std::string& name,
                               std::optional<uint32_t> activeFormatChannels) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // Duplicate ids are rejected, so deviceLocked always finds at most one match.
    if (deviceLocked(uniqueID)) throw std::invalid_argument("device id in use: " + uniqueID);
    devices_.push_back({uniqueID, name, activeFormatChannels, std::nullopt, false});
    desktop_.log("audio", "device add device=" + uniqueID);
}

void SimulatedAudio::setDefaultDevice(std::optional<std::string> uniqueID) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // Not checked against the device list; it may name a missing device, or none.
    defaultID_ = std::move(uniqueID);
}

// An unknown id returns before logging or notifying. Sessions on the device stop but keep its id,
// so a later startRunning refuses while the device is absent.
void SimulatedAudio::disconnect(const std::string& uniqueID) {
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        const bool removed =
            std::erase_if(devices_, [&](const Device& device) { return device.uniqueID == uniqueID; }) > 0;
        if (!removed) return;
        // Unplayed sound is discarded, so re-adding the same id does not replay it.
        pending_.erase(uniqueID);
        desktop_.log("audio", "device disconnect device=" + uniqueID);
        live = sessionsLocked();
        for (const auto& session : live) {
            if (session->deviceID == uniqueID) session->stopLocked("session interrupted");
        }
    }
    live.clear();  // a session may be released here, outside the lock
    // Observers are notified even when no session was using the device.
    postDisconnected(uniqueID);
}

void SimulatedAudio::setInputFailure(const std::string& uniqueID, std::optional<int32_t> status) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    for (Device& device : devices_) {
        // nullopt clears the failure; an unknown id changes nothing.
        if (device.uniqueID == uniqueID) device.inputFailure = status;
    }
}

void SimulatedAudio::setRefusesInputs(bool refuses) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    refusesInputs_ = refuses;
}

void SimulatedAudio::setRefusesOutputs(bool refuses) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    refusesOutputs_ = refuses;
}

void SimulatedAudio::setFailsToRun(const std::string& uniqueID, bool fails) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    for (Device& device : devices_) {
        // Checked only by startRunning; a session that is already running is unaffected.
        if (device.uniqueID == uniqueID) device.failsToRun = fails;
    }
}

// Stops each running session on the device, then tells every runtime-error observer once per
// stopped session, after unlocking.
void SimulatedAudio::failRunningSessions(const std::string& uniqueID) {
    std::vector<std::shared_ptr<Session>> failed;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        for (auto& session : sessionsLocked()) {
            if (session->running && session->deviceID == uniqueID) {
                session->stopLocked("session runtime error");
                failed.push_back(std::move(session));
            }
        }
    }
    std::vector<const AudioCaptureSession*> identities;
    // The raw pointers stay valid during the calls because `failed` still owns the sessions.
    for (const auto& session : failed) identities.push_back(session.get());
    postRuntimeErrors(identities);
}

void SimulatedAudio::postDisconnected(const std::string& uniqueID) {
    std::vector<std::function<void(const std::string&)>> handlers;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        // Handlers are copied under the lock and called without it, so a handler may add or remove
        // observers; one removed meanwhile still runs this time.
        for (const auto& [id, handler] : disconnectObservers_) handlers.push_back(handler);
    }
    for (const auto& handler : handlers) handler(uniqueID);
}

void SimulatedAudio::postRuntimeErrors(const std::vector<const AudioCaptureSession*>& sessions) {
    std::vector<std::function<void(const AudioCaptureSession*)>> handlers;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        for (const auto& [id, handler] : runtimeErrorObservers_) handlers.push_back(handler);
    }
    // Sessions form the outer loop: every handler sees the first session before any sees the
    // second.
    for (const AudioCaptureSession* session : sessions) {
        for (const auto& handler : handlers) handler(session);
    }
}

// MARK: - Sound

std::vector<SimulatedAudio::Delivery> SimulatedAudio::playPendingLocked(Session& session, const std::string& uniqueID) {
    // The caller holds the mutex. All pending feeds of the device are taken at once and removed,
    // whether or not the session has outputs.
    std::vector<Delivery> deliveries;
    const auto found = pending_.find(uniqueID);
    if (found == pending_.end()) return deliveries;
    std::vector<Feed> feeds = std::move(found->second);
    pending_.erase(found);

    // Requires the session to be owned by a shared_ptr, as makeCaptureSession guarantees.
    const auto self = session.shared_from_this();
    for (const Feed& feed : feeds) {
        // A cursor in the past makes the feed start now; a cursor in the future (earlier sound
        // still playing) queues it after that sound.
        const uint64_t start = std::max(session.cursor, desktop_.now());
        // A framesPerBuffer of 0 is treated as 1.
        const std::size_t perBuffer = std::max<std::size_t>(feed.framesPerBuffer, 1);
        for (std::size_t first = 0; first < feed.mono.size(); first += perBuffer) {
            // The last buffer may be short: 10 frames at 4 per buffer give 4, 4 and 2.
            const std::size_t frames = std::min(perBuffer, feed.mono.size() - first);
            // The second 4-frame buffer is stamped 4 sample durations after the feed's start.
            const uint64_t pts = start + first * nanosecondsPerSample;
            for (const auto& output : session.outputs) {
                // The mono sample is copied to every channel; a requested channel count of 0 is
                // treated as 1.
                const uint32_t channels = std::max<uint32_t>(output->settings.channels, 1);
                std::vector<float> interleaved;
                interleaved.reserve(frames * channels);
                for (std::size_t k = 0; k < frames; ++k)
                    interleaved.insert(interleaved.end(), channels, feed.mono[first + k]);
                AudioSampleBuffer buffer;
                buffer.format =
                    AudioStreamDescription{output->settings.sampleRate, audioFormatFlagIsFloat, 32, channels};
                buffer.data = AudioDataBlock{};
                buffer.data->bytes.resize(interleaved.size() * sizeof(float));
                std::memcpy(buffer.data->bytes.data(), interleaved.data(), buffer.data->bytes.size());
                // The timescale is one billion, so the value is the uptime in nanoseconds.
                buffer.presentationTime = MediaTime::make(static_cast<int64_t>(pts), 1'000'000'000);
                std::optional<uint64_t> at;
                // realTime makes a buffer due when its last sample would have been captured; a
                // 4-frame buffer stamped P is due at P plus 4 samples. Other pacing queues at
                // once.
                if (feed.pacing == Pacing::realTime) at = pts + frames * nanosecondsPerSample;
                deliveries.push_back({self, session.generation, output, output->queue, std::move(buffer), at});
            }
        }
        // Advances by the feed's full length, even when the session has no outputs.
        session.cursor = start + feed.mono.size() * nanosecondsPerSample;
    }
    return deliveries;
}

// Deliveries whose output had no queue when they were built are dropped. Each task rechecks the
// session under the lock, then calls the delegate outside it.
void SimulatedAudio::dispatch(std::vector<Delivery> deliveries) {
    for (Delivery& delivery : deliveries) {
        if (!delivery.queue) continue;
        // Copied before the delivery is moved into the task.
        const auto queue = delivery.queue;
        const auto at = delivery.at;
        auto task = [delivery = std::move(delivery)] {
            std::shared_ptr<AudioSampleBufferDelegate> delegate;
            {
                const auto& desktop = delivery.session->desktop_;
                std::lock_guard<std::mutex> guard(desktop->mutex());
                // A stop or restart since building changed running or the generation, so the
                // buffer is dropped here.
                if (!delivery.session->running || delivery.session->generation != delivery.generation) return;
                delegate = delivery.output->delegate.lock();
                // Counted even when the delegate has already been released.
                ++delivery.session->audio_.buffersDelivered_;
            }
            if (delegate) delegate->captureOutput(delivery.buffer);
        };
        if (at) {
            queue->asyncAfter(*at, std::move(task));
        } else {
            queue->async(std::move(task));
        }
    }
}

// Throws for an unknown device. The sound always joins the pending feeds first, so without a
// running session it waits for the next start.
void SimulatedAudio::feed(const std::string& uniqueID, std::vector<float> mono, Pacing pacing,
                          std::size_t framesPerBuffer) {
    std::vector<Delivery> deliveries;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        if (!deviceLocked(uniqueID)) throw std::invalid_argument("no such device: " + uniqueID);
        desktop_.log("audio", "feed device=" + uniqueID + " samples=" + std::to_string(mono.size()));
        pending_[uniqueID].push_back({std::move(mono), pacing, framesPerBuffer});
        for (const auto& session : sessionsLocked()) {
            if (session->running && session->deviceID == uniqueID) {
                deliveries = playPendingLocked(*session, uniqueID);
                // Only the first running session gets the sound, because playPendingLocked
                // consumed the pending feeds.
                break;
            }
        }
    }
    dispatch(std::move(deliveries));
}

void SimulatedAudio::feedWaveFile(const std::string& uniqueID, const std::string& path, Pacing pacing,
                                  std::size_t framesPerBuffer, WaveChannels accepted) {
    // The file is decoded before feed locks anything, so a decode error throws before any sound is
    // queued.
    feed(uniqueID, readWaveFile(path, accepted), pacing, framesPerBuffer);
}

// Bypasses the pending feeds: the buffer goes unchanged and at once to every output of every
// running session on the device, and is lost if none is running.
void SimulatedAudio::deliver(const std::string& uniqueID, AudioSampleBuffer buffer) {
    std::vector<Delivery> deliveries;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        for (const auto& session : sessionsLocked()) {
            if (!session->running || session->deviceID != uniqueID) continue;
            for (const auto& output : session->outputs) {
                deliveries.push_back({session, session->generation, output, output->queue, buffer, std::nullopt});
            }
        }
    }
    dispatch(std::move(deliveries));
}

std::size_t SimulatedAudio::pendingSamples(const std::string& uniqueID) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    std::size_t count = 0;
    if (const auto found = pending_.find(uniqueID); found != pending_.end()) {
        // Counts samples not yet played; returns 0 for an unknown device or once a session has
        // played them.
        for (const Feed& feed : found->second) count += feed.mono.size();
    }
    return count;
}

std::size_t SimulatedAudio::sessionsMade() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return sessionsMade_;
}

std::size_t SimulatedAudio::runningSessions(const std::string& uniqueID) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    std::size_t count = 0;
    // Reads the weak list directly, counting only live, running sessions on the device.
    for (const auto& weak : sessions_) {
        if (auto session = weak.lock(); session && session->running && session->deviceID == uniqueID) ++count;
    }
    return count;
}

std::size_t SimulatedAudio::buffersDelivered() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // Counts tasks that passed the running and generation check, whether or not a delegate
    // received the buffer.
    return buffersDelivered_;
}

// MARK: - Processes

uint32_t SimulatedAudio::addProcess(pid_t pid, bool runningInput) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // Object ids come from a counter and are never reused after removal.
    const uint32_t object = nextProcessObject_++;
    // A new process is present, not vanished, and has no property failure.
    processes_.emplace(object, ProcessObject{pid, runningInput, false, std::nullopt});
    return object;
}

void SimulatedAudio::setRunningInput(uint32_t object, bool running) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    if (auto found = processes_.find(object); found != processes_.end()) found->second.runningInput = running;
}

void SimulatedAudio::vanishProcess(uint32_t object) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // Unlike removeProcess, the entry stays listed while its property queries fail.
    if (auto found = processes_.find(object); found != processes_.end()) found->second.vanished = true;
}

void SimulatedAudio::removeProcess(uint32_t object) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    processes_.erase(object);
}

void SimulatedAudio::setProcessPropertyFailure(uint32_t object, std::optional<int32_t> status) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // nullopt clears the failure; an unknown object changes nothing.
    if (auto found = processes_.find(object); found != processes_.end()) found->second.failure = status;
}

void SimulatedAudio::setProcessListAvailable(bool available) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // While unavailable, both list queries return the unknown property status.
    processListAvailable_ = available;
}

void SimulatedAudio::setProcessListFailure(std::optional<int32_t> status) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // Only consulted while the list is available.
    processListFailure_ = status;
}

}  // namespace norvel2
