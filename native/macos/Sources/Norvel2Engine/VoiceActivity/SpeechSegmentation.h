#pragma once

#include "Norvel2Platform/Audio/SpeechSampleRate.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace norvel2 {

// Audio layout the model works on: 16 kHz mono floats, fed in chunks of 4096 samples.
inline constexpr auto kVadSampleRate = static_cast<std::size_t>(speechSampleRate);
inline constexpr std::size_t kVadChunkSize = 4096;

// Probability at or above which a chunk counts as voice (the model's default).
inline constexpr float kVadSpeechThreshold = 0.85f;

// How per-chunk speech probabilities become speech segments. Fixed for the service's life.
struct SpeechSegmentationConfig {
    double minSpeechDuration = 0.15;         // shorter segments are dropped (seconds)
    double minSilenceDuration = 0.75;        // silence that ends a segment (seconds)
    double maxSpeechDuration = 14.0;         // longer segments are split (seconds)
    double speechPadding = 0.12;             // added before and after each segment (seconds)
    float silenceThresholdForSplit = 0.3f;   // a forced split only lands on chunks below this
    std::optional<float> negativeThreshold;  // none: speech threshold minus the offset
    float negativeThresholdOffset = 0.15f;
    double minSilenceAtMaxSpeech = 0.098;          // shortest silence a forced split may use (seconds)
    bool useMaxPossibleSilenceAtMaxSpeech = true;  // split at the longest silence, not the latest

    // The threshold below which a chunk starts (or continues) a silence.
    float effectiveNegativeThreshold(float speechThreshold) const;
};

// What the model reported for one chunk, in chunk order.
struct SpeechChunkResult {
    float probability = 0;
    bool isVoiceActive = false;  // probability >= the speech threshold
};

// A stretch of speech in seconds from the start of the recording.
struct SpeechSegment {
    double startTime = 0;
    double endTime = 0;
    bool operator==(const SpeechSegment&) const = default;
};

// Turns per-chunk results (chunk i covers samples [i*4096, (i+1)*4096) clipped to
// totalSampleCount) into padded speech segments, in order.
std::vector<SpeechSegment> segmentSpeech(const std::vector<SpeechChunkResult>& results, std::size_t totalSampleCount,
                                         const SpeechSegmentationConfig& config,
                                         float speechThreshold = kVadSpeechThreshold);

}  // namespace norvel2
