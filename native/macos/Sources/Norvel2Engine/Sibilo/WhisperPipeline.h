#pragma once

#include "Norvel2Engine/EngineComponents.h"
#include "Norvel2Engine/ModelMemoryNeed.h"
#include "Norvel2Engine/Sibilo/DecodingOptions.h"
#include "Norvel2Engine/Sibilo/SegmentSeeker.h"
#include "Norvel2Engine/Sibilo/VoiceChunker.h"
#include "Norvel2Engine/Sibilo/WhisperSegment.h"
#include "Norvel2Platform/Audio/SpeechSampleRate.h"
#include "Norvel2Platform/Process/MemoryCeiling.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace norvel2 {

// A failure inside the Whisper pipeline itself (model files, decoding, language detection).
class WhisperPipelineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reported while the pipeline decodes tokens.
struct TranscriptionProgress {
    std::int64_t windowSeek = 0;
    int tokenCount = 0;
};

// Answers true to go on decoding and false to stop. May be called from several of the
// pipeline's threads at once.
using TranscriptionProgressCallback = std::function<bool(const TranscriptionProgress&)>;

// One transcription result; a voice-chunked transcription gives one per chunk.
struct TranscriptionResult {
    std::string text;
    std::vector<WhisperSegment> segments;
};

// What one transcription gives: one result per voice chunk, and how many chunks the pipeline
// cut (1 when it did not chunk), so a dropped chunk shows without chunking a second time.
struct PipelineTranscription {
    std::vector<TranscriptionResult> results;
    std::size_t chunkCount = 1;
};

struct LanguageDetectionResult {
    std::string language;
    // Language code -> log-probability.
    std::map<std::string, float> langLogProbs;
};

// The Whisper pipeline the Sibilo engine kind runs on. One loaded model; the operations
// are called one at a time by the registry, except that progress callbacks and the
// segment seeker may be called from the pipeline's own threads. A transcription stops early
// when its progress callback answers false or its stop token is stopped (the transcription's
// cancellation, handed to the library's abort callbacks), and then fails with
// WhisperPipelineError.
class WhisperPipeline {
public:
    // whisper's 30-second window.
    static constexpr std::int64_t defaultWindowSamples = 30 * speechSampleRate;

    virtual ~WhisperPipeline() = default;

    // The feature extractor's window length in samples, when it reports one.
    virtual std::optional<std::int64_t> featureExtractorWindowSamples() const = 0;
    virtual int maximumTokenContext() const = 0;
    virtual bool isMultilingual() const = 0;
    // None when the pipeline has no tokenizer.
    virtual std::shared_ptr<const SibiloTokenizer> tokenizer() const = 0;
    // None when the pipeline has no voice frame classifier of its own (the chunker then uses its default).
    virtual std::shared_ptr<const VoiceFrameClassifier> voiceFrameClassifier() const = 0;

    virtual PipelineTranscription transcribe(std::span<const float> samples, const DecodingOptions& options,
                                             const TranscriptionProgressCallback& progress,
                                             std::stop_token stop = {}) = 0;
    virtual LanguageDetectionResult detectLanguage(std::span<const float> samples) = 0;

    virtual std::shared_ptr<SegmentSeeker> segmentSeeker() const = 0;
    virtual void setSegmentSeeker(std::shared_ptr<SegmentSeeker> seeker) = 0;

    virtual void unloadModels() = 0;

    // What transcribing (or detecting the language of) `sampleCount` samples takes inside the
    // pipeline besides the samples; a pipeline that keeps no copies needs nothing.
    virtual MemoryNeed decodeNeed(std::uint64_t sampleCount) const {
        (void)sampleCount;
        return {};
    }
    // The loaded model's memory needs as its load weighed them (ModelMemoryNeed); none when the
    // pipeline does not weigh its models.
    virtual std::optional<ModelMemoryNeed> memoryNeed() const { return std::nullopt; }
    // What the first transcription will still make resident; {} once one has run.
    virtual MemoryNeed unusedWorkingMemory() const { return {}; }
};

}  // namespace norvel2
