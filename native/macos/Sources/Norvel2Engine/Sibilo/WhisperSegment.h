#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace norvel2 {

// One decoded token: token id -> log-probability. The pipeline gives one entry per token;
// when a map holds more, readers take its first entry (the smallest id).
using TokenLogProbabilities = std::map<std::int32_t, float>;

// A segment as the Whisper pipeline delivers it.
struct WhisperSegment {
    // First sample of the window the segment was decoded in.
    std::int64_t seek = 0;
    std::string text;
    std::vector<TokenLogProbabilities> tokenLogProbs;
    float compressionRatio = 0;
};

}  // namespace norvel2
