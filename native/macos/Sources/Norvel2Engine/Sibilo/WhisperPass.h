#pragma once

#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineComponents.h"
#include "Norvel2Engine/Sibilo/DecodingOptions.h"
#include "Norvel2Engine/Sibilo/WhisperFallback.h"
#include "Norvel2Engine/Sibilo/WhisperPipeline.h"
#include "Norvel2Engine/Sibilo/WhisperRecognition.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace norvel2 {

// What one Sibilo recognition hands down to its decodes.
struct WhisperPass {
    std::shared_ptr<WhisperPipeline> pipeline;
    std::int64_t windowSamples = WhisperPipeline::defaultWindowSamples;
    std::shared_ptr<Cancellation> cancellation;
};

namespace sibilo {

// The prompted decode with its fallback, then the empty-window pass. Throws
// CancellationError when cancelled, EngineError(inferenceFailed) when a voice chunk got no
// result, and the pipeline's errors of the first decodes unchanged.
SibiloRecognition recognizeWhisper(std::span<const float> samples, const DecodingOptions& options,
                                   const WhisperPass& pass);

// One pipeline transcription of the samples, checked and folded into a Decoded.
WhisperRecognition::Decoded decode(const DecodingOptions& options, std::span<const float> samples,
                                   const WhisperPass& pass);

// None for an English-only decoder.
std::optional<DetectedLanguage> detectLanguage(std::span<const float> samples, const WhisperPass& pass);

}  // namespace sibilo

}  // namespace norvel2
