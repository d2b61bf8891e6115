#pragma once

#include "Norvel2Engine/EngineResult.h"
#include "Norvel2Engine/Sibilo/DecodingOptions.h"
#include "Norvel2Engine/Sibilo/WhisperFallback.h"
#include "Norvel2Engine/Sibilo/WhisperWindow.h"

#include <functional>
#include <vector>

namespace norvel2 {

// The vocabulary-prompted attempt, judged against an unprompted one, wrapped in the greedy
// fallback.
namespace WhisperRecognition {

// A prompted result below this confidence is decoded again without the prompt.
inline constexpr float suspiciousConfidence = 0.75f;

struct Decoded {
    EngineResult result;  // warnings always empty
    float compressionRatio = 0;
    std::vector<WhisperWindow> windows;
};

struct Outcome {
    Decoded decoded;
    // The unprompted decode beat the prompted one: the prompt is suspected of hurting.
    bool suspected = false;
};

using Decode = std::function<Decoded(const DecodingOptions&)>;

Outcome run(const DecodingOptions& options, const WhisperFallback::LanguageDetection& detectLanguage,
            const Decode& decode);

}  // namespace WhisperRecognition

}  // namespace norvel2
