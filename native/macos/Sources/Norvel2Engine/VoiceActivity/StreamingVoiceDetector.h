#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "Norvel2Engine/VoiceActivity/VadSegmentation.h"

namespace norvel2 {

// The detector could not be created or could not process a chunk.
class VoiceDetectorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Settings the detector is created with (its defaults).
struct VadDetectorSettings {
    float speechThreshold = kVadSpeechThreshold;
    bool debug = false;
};

// A streaming voice-activity detector: it keeps one stream state that carries over from
// chunk to chunk until a fresh stream is started.
class StreamingVoiceDetector {
public:
    virtual ~StreamingVoiceDetector() = default;

    // Starts a fresh stream state; every recording begins with one.
    virtual void resetStream() = 0;

    // Speech probability (0 to 1) of one chunk of at most 4096 samples, advancing the
    // stream state. Throws VoiceDetectorError.
    virtual float processChunk(std::span<const float> chunk) = 0;
};

// Creates a detector from its settings and its model folder; throws VoiceDetectorError
// when the model is missing or unusable.
using StreamingVoiceDetectorFactory = std::function<std::unique_ptr<StreamingVoiceDetector>(
    const VadDetectorSettings& settings, const std::filesystem::path& directory)>;

}  // namespace norvel2
