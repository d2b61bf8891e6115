#include "Norvel2Engine/Sibilo/WhisperChunking.h"

#include "Norvel2Engine/EngineError.h"

namespace norvel2::WhisperChunking {

DecodingOptions options(DecodingOptions options, std::int64_t sampleCount, std::int64_t windowSamples) {
    options.chunkingStrategy = sampleCount > windowSamples ? ChunkingStrategy::voiceActivity : ChunkingStrategy::none;
    return options;
}

std::vector<float> audio(std::vector<float> samples, std::int64_t windowSamples) {
    if (static_cast<std::int64_t>(samples.size()) > windowSamples) {
        samples.resize(samples.size() + static_cast<std::size_t>(tailSamples), 0.0f);
    }
    return samples;
}

void requireEveryChunk(std::size_t results, std::size_t chunks) {
    if (results < chunks) throw EngineError(EngineError::inferenceFailed);
}

}  // namespace norvel2::WhisperChunking
