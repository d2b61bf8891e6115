#pragma once

#include "Norvel2Engine/Sibilo/DecodingOptions.h"
#include "Norvel2Platform/Audio/SpeechSampleRate.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace norvel2 {

// Recordings longer than one window are decoded in voice chunks, with a second of silence
// appended so the last words are not cut at the end of the audio.
namespace WhisperChunking {

inline constexpr std::int64_t tailSamples = speechSampleRate;
// Voice chunks are cut with this much padding around speech.
inline constexpr std::int64_t windowPadding = speechSampleRate;

// Voice-activity chunking exactly when the recording is longer than one window.
DecodingOptions options(DecodingOptions options, std::int64_t sampleCount, std::int64_t windowSamples);

// The samples followed by tailSamples zeros when longer than one window, else unchanged.
std::vector<float> audio(std::span<const float> samples, std::int64_t windowSamples);

// Throws EngineError(inferenceFailed) when a voice chunk went without a result.
void requireEveryChunk(std::size_t results, std::size_t chunks);

}  // namespace WhisperChunking

}  // namespace norvel2
