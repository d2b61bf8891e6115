#pragma once

#include "Norvel2Engine/Sibilo/DecodingOptions.h"
#include "Norvel2Engine/Sibilo/WhisperWindow.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace norvel2 {

// Marks which fixed-length frames of a recording hold voice.
class VoiceFrameClassifier {
public:
    virtual ~VoiceFrameClassifier() = default;
    virtual std::int64_t frameSamples() const = 0;
    // One flag per frame (a partial last frame counts as a frame).
    virtual std::vector<bool> voiceActivity(std::span<const float> samples) const = 0;
};

// Frame energy against a fixed threshold: deterministic and needs no model.
class EnergyFrameClassifier final : public VoiceFrameClassifier {
public:
    static constexpr std::int64_t defaultFrameSamples = 1'600;  // 100 ms
    static constexpr float defaultEnergyThreshold = 0.02f;      // RMS amplitude

    explicit EnergyFrameClassifier(std::int64_t frameSamples = defaultFrameSamples,
                                   float energyThreshold = defaultEnergyThreshold);

    std::int64_t frameSamples() const override { return frameSamples_; }
    std::vector<bool> voiceActivity(std::span<const float> samples) const override;

private:
    std::int64_t frameSamples_;
    float energyThreshold_;
};

// Splits a long recording into chunks of at most the maximum chunk length, cutting in the
// middle of the longest silence of each stretch so that words stay whole.
class VoiceChunker {
public:
    // The window pad is the least length of every chunk but the last: no cut is made in the
    // first windowPadding samples of a stretch.
    VoiceChunker(std::int64_t windowPadding, std::shared_ptr<const VoiceFrameClassifier> classifier);

    std::vector<SampleRange> chunkAll(std::span<const float> samples, std::int64_t maxChunkLength,
                                      const DecodingOptions& options) const;

private:
    std::int64_t windowPadding_;
    std::shared_ptr<const VoiceFrameClassifier> classifier_;
};

}  // namespace norvel2
