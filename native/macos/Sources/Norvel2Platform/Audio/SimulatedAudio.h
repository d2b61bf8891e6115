#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Norvel2Platform/Audio/Audio.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

namespace norvel2 {

// The audio stack of the simulated desktop. It starts with one microphone, "Built-in
// Microphone" (unique id "BuiltInMicrophoneDevice", mono, the default device), and no audio
// processes. What a device "hears" is scripted with `feed`: speech that reaches the
// microphone while a session runs on it arrives as 16 kHz float buffers in the format the
// output asked for, stamped with the desktop clock's uptime, either paced by the clock (a
// buffer once its last sample has been "spoken") or all at once. Logged under "audio".
class SimulatedAudio final : public Audio, public SimulatedDesktop::Component {
public:
    explicit SimulatedAudio(SimulatedDesktop& desktop);
    ~SimulatedAudio() override;

    std::vector<AudioCaptureDevice> captureDevices() const override;
    std::optional<std::string> defaultCaptureDeviceID() const override;
    std::shared_ptr<AudioCaptureSession> makeCaptureSession() override;
    std::shared_ptr<AudioDeviceInput> makeDeviceInput(const std::string& uniqueID) override;
    std::shared_ptr<AudioDataOutput> makeDataOutput(const AudioOutputSettings& settings) override;
    std::shared_ptr<void> observeDeviceDisconnected(std::function<void(const std::string& uniqueID)> handler) override;
    std::shared_ptr<void> observeSessionRuntimeError(
        std::function<void(const AudioCaptureSession* session)> handler) override;
    bool hasProcessObjectList() const override;
    int32_t processObjectListSize(uint32_t& bytes) const override;
    int32_t processObjectList(std::vector<uint32_t>& objects) const override;
    int32_t processIsRunningInput(uint32_t object, uint32_t& running) const override;
    int32_t processPID(uint32_t object, int32_t& pid) const override;

    // --- Scripting: devices ---
    static constexpr const char* builtInID = "BuiltInMicrophoneDevice";
    static constexpr const char* builtInName = "Built-in Microphone";
    static constexpr std::size_t defaultFramesPerBuffer = 160;  // 10 ms

    // Plugs a device in. Throws std::invalid_argument when the unique id is in use.
    void addDevice(const std::string& uniqueID, const std::string& name,
                   std::optional<uint32_t> activeFormatChannels = 1);
    void setDefaultDevice(std::optional<std::string> uniqueID);
    // Unplugs a device: it leaves discovery, the sessions running on it stop, and the
    // disconnect notification is posted on this thread.
    void disconnect(const std::string& uniqueID);
    // Opening the device throws AudioStatusError(status); none lets it open again.
    void setInputFailure(const std::string& uniqueID, std::optional<int32_t> status);
    // Sessions refuse every device input, or every data output.
    void setRefusesInputs(bool refuses);
    void setRefusesOutputs(bool refuses);
    // Sessions on the device do not start running.
    void setFailsToRun(const std::string& uniqueID, bool fails);
    // A runtime error in every session running on the device: each stops and its
    // notification is posted on this thread.
    void failRunningSessions(const std::string& uniqueID);

    // --- Scripting: sound ---
    enum class Pacing { realTime, asFastAsPossible };
    // Mono 16 kHz speech reaching the device's microphone. It plays into the session running
    // on the device, or into the next one to start; what a stopping session has not
    // delivered is lost, as with a real microphone. Successive feeds follow each other.
    void feed(const std::string& uniqueID, std::vector<float> mono, Pacing pacing,
              std::size_t framesPerBuffer = defaultFramesPerBuffer);
    // The same from a 16 kHz 16-bit PCM WAV file: any number of channels, averaged, or only
    // mono, which is all the microphone itself delivers. Throws std::runtime_error for a file
    // it cannot read, one that is not a regular file, one larger than `maximumWaveFileBytes`
    // and one in another format.
    static constexpr uint64_t maximumWaveFileBytes = 64ull << 20;  // over half an hour of mono speech
    enum class WaveChannels { averaged, monoOnly };
    void feedWaveFile(const std::string& uniqueID, const std::string& path, Pacing pacing,
                      std::size_t framesPerBuffer = defaultFramesPerBuffer,
                      WaveChannels accepted = WaveChannels::averaged);
    // A buffer exactly as given (damaged ones included), handed at once to the outputs of
    // every session running on the device.
    void deliver(const std::string& uniqueID, AudioSampleBuffer buffer);
    // Samples fed to the device that no session has taken yet.
    std::size_t pendingSamples(const std::string& uniqueID) const;

    // --- Inspection ---
    std::size_t sessionsMade() const;
    std::size_t runningSessions(const std::string& uniqueID) const;
    // Buffers handed to delegate queues so far.
    std::size_t buffersDelivered() const;

    // --- Scripting: processes with audio input ---
    // A process object of the hardware layer for `pid`; returns its object id.
    uint32_t addProcess(pid_t pid, bool runningInput);
    void setRunningInput(uint32_t object, bool running);
    // The process has just quit: it is still listed but its properties fail with '!obj'.
    void vanishProcess(uint32_t object);
    void removeProcess(uint32_t object);
    // Reading a property of the object fails with `status` (none: reads succeed again).
    void setProcessPropertyFailure(uint32_t object, std::optional<int32_t> status);
    // Whether the system object has the process list at all.
    void setProcessListAvailable(bool available);
    // Reading the list (its size or its contents) fails with `status`.
    void setProcessListFailure(std::optional<int32_t> status);

    class Session;

private:
    friend class Session;
    struct Device {
        std::string uniqueID;
        std::string name;
        std::optional<uint32_t> activeFormatChannels;
        std::optional<int32_t> inputFailure;
        bool failsToRun = false;
    };
    struct Feed {
        std::vector<float> mono;
        Pacing pacing;
        std::size_t framesPerBuffer;
    };
    struct ProcessObject {
        pid_t pid;
        bool runningInput;
        bool vanished = false;
        std::optional<int32_t> failure;
    };
    struct Delivery;

    const Device* deviceLocked(const std::string& uniqueID) const;
    std::vector<std::shared_ptr<Session>> sessionsLocked();
    // Moves the device's pending feed into `session`, returning what to hand to queues.
    std::vector<Delivery> playPendingLocked(Session& session, const std::string& uniqueID);
    static void dispatch(std::vector<Delivery> deliveries);
    void postDisconnected(const std::string& uniqueID);
    void postRuntimeErrors(const std::vector<const AudioCaptureSession*>& sessions);
    void removeObserver(uint64_t id);

    SimulatedDesktop& desktop_;
    std::vector<Device> devices_;
    std::optional<std::string> defaultID_;
    bool refusesInputs_ = false;
    bool refusesOutputs_ = false;
    std::map<std::string, std::vector<Feed>> pending_;
    std::vector<std::weak_ptr<Session>> sessions_;
    std::size_t sessionsMade_ = 0;
    std::size_t buffersDelivered_ = 0;

    uint64_t nextObserver_ = 1;
    std::map<uint64_t, std::function<void(const std::string&)>> disconnectObservers_;
    std::map<uint64_t, std::function<void(const AudioCaptureSession*)>> runtimeErrorObservers_;

    std::map<uint32_t, ProcessObject> processes_;  // ordered by object id: the list order
    uint32_t nextProcessObject_ = 100;
    bool processListAvailable_ = true;
    std::optional<int32_t> processListFailure_;
};

}  // namespace norvel2
