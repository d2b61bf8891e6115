#include "Norvel2Engine/VoiceActivity/SpeechSamples.h"

#include <algorithm>
#include <cmath>

#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/VoiceActivity/SpeechProbabilityModel.h"

namespace norvel2 {

namespace {

// seconds × 16,000 truncated toward zero, then clamped to [0, count]. The clamping happens
// before the conversion: a value outside the integer range must never be converted.
std::size_t sampleIndex(double seconds, std::size_t count) {
    const double position = seconds * static_cast<double>(kVadSampleRate);
    if (std::isnan(position)) throw VoiceActivityError("speech segment time is not a number");
    const double truncated = std::trunc(position);
    if (truncated <= 0) return 0;
    if (truncated >= static_cast<double>(count)) return count;
    return static_cast<std::size_t>(truncated);
}

}  // namespace

std::pair<std::size_t, std::size_t> SpeechSamples::sampleRange(const SpeechSegment& segment, std::size_t count) {
    const std::size_t start = sampleIndex(segment.startTime, count);
    const std::size_t end = std::max(sampleIndex(segment.endTime, count), start);
    return {start, end};
}

std::optional<std::vector<float>> SpeechSamples::keepSpeech(std::span<const float> samples,
                                                            const std::vector<std::span<const float>>& chunks) {
    if (chunks.empty()) throw EngineError(EngineError::noSpeech);
    std::size_t joinedCount = 0;
    for (const auto& chunk : chunks) joinedCount += chunk.size();

    // Overlapping chunks can join to more samples than the recording holds.
    const bool removesEnough = joinedCount < samples.size() && samples.size() - joinedCount >= kMinimumRemovedSamples;
    if (!removesEnough) {
        // An empty recording would go on as an empty sample list; there is no speech in it.
        if (samples.empty()) throw EngineError(EngineError::noSpeech);
        return std::nullopt;
    }
    // Segments that all collapsed to nothing keep nothing: that is no speech, not an empty
    // recording for the recogniser.
    if (joinedCount == 0) throw EngineError(EngineError::noSpeech);

    std::vector<float> joined;
    joined.reserve(joinedCount);
    for (const auto& chunk : chunks) joined.insert(joined.end(), chunk.begin(), chunk.end());
    return joined;
}

}  // namespace norvel2
