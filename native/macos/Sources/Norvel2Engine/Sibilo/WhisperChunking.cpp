/*
 * Decides from a recording's length against one window whether it is decoded in voice chunks and
 * whether it gets a zero tail. It also checks that chunked decoding returned a result for every
 * chunk.
 */
#include "Norvel2Engine/Sibilo/WhisperChunking.h"

#include "Norvel2Engine/EngineError.h"

namespace norvel2::WhisperChunking {

namespace {

// A recording of exactly one window's length is not longer, so it is neither chunked nor padded.
bool longerThanOneWindow(std::int64_t sampleCount, std::int64_t windowSamples) { return sampleCount > windowSamples; }

}  // namespace

DecodingOptions options(DecodingOptions options, std::int64_t sampleCount, std::int64_t windowSamples) {
    options.chunkingStrategy =
        longerThanOneWindow(sampleCount, windowSamples) ? ChunkingStrategy::voiceActivity : ChunkingStrategy::none;
    return options;
}

std::vector<float> audio(std::span<const float> samples, std::int64_t windowSamples) {
    std::vector<float> result;
    const bool tail = longerThanOneWindow(static_cast<std::int64_t>(samples.size()), windowSamples);
    // One allocation for the samples and their tail.
    result.reserve(samples.size() + (tail ? static_cast<std::size_t>(tailSamples) : 0));
    result.assign(samples.begin(), samples.end());
    if (tail) result.resize(samples.size() + static_cast<std::size_t>(tailSamples), 0.0f);
    return result;
}

void requireEveryChunk(std::size_t results, std::size_t chunks) {
    // More results than chunks pass; only too few fail.
    if (results < chunks) throw EngineError(EngineError::inferenceFailed);
}

}  // namespace norvel2::WhisperChunking
