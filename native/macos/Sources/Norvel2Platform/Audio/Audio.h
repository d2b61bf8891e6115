#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Norvel2Platform/Audio/AudioSampleBuffer.h"
#include "Norvel2Platform/Audio/SpeechSampleRate.h"
#include "Norvel2Platform/Dispatch/TaskQueue.h"

namespace norvel2 {

// A failure status of the audio stack (the OS-status error domain): the status is the code.
class AudioStatusError : public std::runtime_error {
public:
    explicit AudioStatusError(int32_t status);
    int32_t status() const noexcept { return status_; }

private:
    int32_t status_;
};

// Four-character status codes of the audio hardware layer.
constexpr int32_t fourCharacterCode(const char (&code)[5]) {
    return static_cast<int32_t>((uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
                                (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3])));
}
inline constexpr int32_t audioHardwareNoError = 0;
inline constexpr int32_t audioHardwareUnknownPropertyError = fourCharacterCode("who?");
inline constexpr int32_t audioHardwareBadObjectError = fourCharacterCode("!obj");
inline constexpr int32_t audioHardwareUnspecifiedError = fourCharacterCode("what");

// A microphone as device discovery lists it.
struct AudioCaptureDevice {
    std::string uniqueID;
    std::string localizedName;
    // Channels of the device's active format; none when it reports no format.
    std::optional<uint32_t> activeFormatChannels;
};

// What a capture output asks the audio stack to convert buffers to.
struct AudioOutputSettings {
    double sampleRate = speechSampleRate;
    uint32_t channels = 1;
    // 32-bit float, little-endian, interleaved: the only layout asked for.
};

// Receives the buffers of a data output, on the queue given with it.
class AudioSampleBufferDelegate {
public:
    virtual ~AudioSampleBufferDelegate() = default;
    virtual void captureOutput(const AudioSampleBuffer& buffer) = 0;
};

// The input of one device, ready to be added to a session.
class AudioDeviceInput {
public:
    virtual ~AudioDeviceInput() = default;
    virtual const std::string& deviceUniqueID() const = 0;
};

// Delivers converted sample buffers to its delegate.
class AudioDataOutput {
public:
    virtual ~AudioDataOutput() = default;
    // The output holds the delegate weakly and calls it only on `queue`.
    virtual void setSampleBufferDelegate(std::weak_ptr<AudioSampleBufferDelegate> delegate,
                                         std::shared_ptr<TaskQueue> queue) = 0;
};

// Connects device inputs to outputs while it runs. Thread-safe. Stopping does not wait for
// buffers already handed to the delegate's queue.
class AudioCaptureSession {
public:
    virtual ~AudioCaptureSession() = default;
    virtual bool canAddInput(const AudioDeviceInput& input) const = 0;
    virtual void addInput(std::shared_ptr<AudioDeviceInput> input) = 0;
    virtual bool canAddOutput(const AudioDataOutput& output) const = 0;
    virtual void addOutput(std::shared_ptr<AudioDataOutput> output) = 0;
    virtual void startRunning() = 0;
    virtual void stopRunning() = 0;
    virtual bool isRunning() const = 0;
};

// The audio stack as microphone capture and the microphone situation use it (the capture
// permission is in Permissions). Thread rules: every operation may be called from any thread;
// it never calls out (delegates, observers) while holding a lock of its own.
class Audio {
public:
    virtual ~Audio() = default;

    // The devices found by discovery of microphones and external audio devices.
    virtual std::vector<AudioCaptureDevice> captureDevices() const = 0;
    virtual std::optional<std::string> defaultCaptureDeviceID() const = 0;

    // Capture sessions.
    virtual std::shared_ptr<AudioCaptureSession> makeCaptureSession() = 0;
    // Throws AudioStatusError when the device cannot be opened.
    virtual std::shared_ptr<AudioDeviceInput> makeDeviceInput(const std::string& uniqueID) = 0;
    virtual std::shared_ptr<AudioDataOutput> makeDataOutput(const AudioOutputSettings& settings) = 0;

    // Notifications, delivered on the thread that posts them; each stays registered while
    // its token lives.
    virtual std::shared_ptr<void> observeDeviceDisconnected(
        std::function<void(const std::string& uniqueID)> handler) = 0;
    virtual std::shared_ptr<void> observeSessionRuntimeError(
        std::function<void(const AudioCaptureSession* session)> handler) = 0;

    // The hardware layer's process objects, in the hardware layer's style: each returns a
    // status (audioHardwareNoError on success) and fills its output only on success.
    virtual bool hasProcessObjectList() const = 0;
    virtual int32_t processObjectListSize(uint32_t& bytes) const = 0;
    virtual int32_t processObjectList(std::vector<uint32_t>& objects) const = 0;
    virtual int32_t processIsRunningInput(uint32_t object, uint32_t& running) const = 0;
    virtual int32_t processPID(uint32_t object, int32_t& pid) const = 0;
};

}  // namespace norvel2
