#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "Norvel2Engine/VoiceActivity/SpeechSegmentation.h"

namespace norvel2 {

// Voice activity could not be judged: the model could not be created or could not process a
// chunk, or the segments it led to were not usable. The trimming is then unavailable.
class VoiceActivityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Settings the model is created with (its defaults).
struct SpeechProbabilityModelSettings {
    float speechThreshold = kVadSpeechThreshold;
    bool debug = false;
};

// A streaming model of each chunk's speech probability: it keeps one stream state that
// carries over from chunk to chunk until a fresh stream is started.
class SpeechProbabilityModel {
public:
    virtual ~SpeechProbabilityModel() = default;

    // Starts a fresh stream state; every recording begins with one.
    virtual void resetStream() = 0;

    // Speech probability (0 to 1) of one chunk of at most 4096 samples, advancing the
    // stream state. Throws VoiceActivityError.
    virtual float processChunk(std::span<const float> chunk) = 0;
};

// Creates a model from its settings and its model folder; throws VoiceActivityError
// when the model is missing or unusable.
using SpeechProbabilityModelFactory = std::function<std::unique_ptr<SpeechProbabilityModel>(
    const SpeechProbabilityModelSettings& settings, const std::filesystem::path& directory)>;

}  // namespace norvel2
