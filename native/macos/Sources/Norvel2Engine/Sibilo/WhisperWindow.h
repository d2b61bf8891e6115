#pragma once

#include "Norvel2Engine/Sibilo/WhisperSegment.h"

#include <cstdint>
#include <string>
#include <vector>

namespace norvel2 {

// Half-open range of sample indices [start, end).
struct SampleRange {
    std::int64_t start = 0;
    std::int64_t end = 0;

    std::int64_t count() const { return end > start ? end - start : 0; }
    bool operator==(const SampleRange&) const = default;
};

// The segments of one decoding window, kept so that an empty window can be retried alone.
struct WhisperWindow {
    SampleRange samples;
    std::string rawText;
    std::vector<TokenLogProbabilities> tokenLogProbs;
    float compressionRatio = 0;

    // The cleaned text of the window.
    std::string text() const;

    // Groups adjacent segments with the same seek into windows that end at the next
    // window's seek, the window length or the end of the samples, whichever comes first.
    static std::vector<WhisperWindow> split(const std::vector<WhisperSegment>& segments, std::int64_t count,
                                            std::int64_t windowSamples);
};

}  // namespace norvel2
