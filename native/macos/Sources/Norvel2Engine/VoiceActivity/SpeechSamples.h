#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Norvel2Engine/VoiceActivity/SpeechSegmentation.h"

namespace norvel2 {

// Plain computation on the samples around the speech segments.
struct SpeechSamples {
    // Trimming that would remove fewer samples than this keeps the recording whole.
    static constexpr std::size_t kMinimumRemovedSamples = 8000;

    // The sample range [first, second) of a segment in a recording of count samples: times
    // are truncated toward zero and clamped into the recording, and the end never lies
    // before the start. A time that is not a number throws VoiceActivityError; infinite and
    // far out-of-range times clamp like any other.
    static std::pair<std::size_t, std::size_t> sampleRange(const SpeechSegment& segment, std::size_t count);

    // Joins the kept chunks in order (overlapping chunks repeat their samples), writing each
    // kept sample once. Throws EngineError(noSpeech) when there is no chunk or when nothing
    // would be kept; returns none (keep the recording as it is) when the chunks remove fewer
    // than kMinimumRemovedSamples.
    static std::optional<std::vector<float>> keepSpeech(std::span<const float> samples,
                                                        const std::vector<std::span<const float>>& chunks);
};

}  // namespace norvel2
