#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvel2 {

enum class DecodingTask { transcribe, translate };

enum class ChunkingStrategy { none, voiceActivity };

// What the Whisper pipeline is asked to do for one transcription. Unset optionals leave
// the pipeline's own default in place.
struct DecodingOptions {
    bool verbose = false;
    DecodingTask task = DecodingTask::transcribe;
    std::optional<std::string> language;
    float temperature = 0;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;
    int sampleLength = 224;
    int topK = 5;
    bool usePrefillPrompt = true;
    bool detectLanguage = true;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp;
    std::optional<float> maxWindowSeek;
    std::vector<float> clipTimestamps;
    float windowClipTime = 1.0f;
    std::optional<std::vector<std::int32_t>> promptTokens;
    std::optional<std::vector<std::int32_t>> prefixTokens;
    bool suppressBlank = false;
    std::optional<std::vector<std::int32_t>> suppressTokens;
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    std::optional<int> concurrentWorkerCount;
    ChunkingStrategy chunkingStrategy = ChunkingStrategy::none;

    // The options of a Sibilo recognition's first decode: the normalised language (detected
    // when absent) and the pipeline's maximum token context as sample length; chunking and
    // prompt tokens are set by the caller.
    static DecodingOptions recognition(const std::optional<std::string>& language, int sampleLength);
};

}  // namespace norvel2
