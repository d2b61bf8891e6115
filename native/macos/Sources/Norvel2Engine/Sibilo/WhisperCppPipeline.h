#pragma once

#include "Norvel2Engine/Sibilo/WhisperPipeline.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace norvel2 {

// The Whisper pipeline on whisper.cpp. It reads the model file modelFileName in the model
// folder; its tokenizer is the model file's own vocabulary. whisper.cpp seeks inside the
// audio it is given, so the pipeline hands it one window at a time and lets the segment
// seeker choose where the next window starts.
class WhisperCppPipeline final : public WhisperPipeline {
public:
    static constexpr const char* modelFileName = "ggml-model.bin";

    // Throws WhisperPipelineError when the model file is missing or cannot be loaded.
    // threads: compute threads per decode, as computeThreadCount counts them (0: its default).
    static std::shared_ptr<WhisperPipeline> load(const std::string& modelFolder,
                                                 const std::filesystem::path& tokenizerFolder, int threads = 0);

    ~WhisperCppPipeline() override;

    std::optional<std::int64_t> featureExtractorWindowSamples() const override;
    int maximumTokenContext() const override;
    bool isMultilingual() const override;
    std::shared_ptr<const SibiloTokenizer> tokenizer() const override;
    std::shared_ptr<const VoiceFrameClassifier> voiceFrameClassifier() const override;

    PipelineTranscription transcribe(std::span<const float> samples, const DecodingOptions& options,
                                     const TranscriptionProgressCallback& progress, std::stop_token stop = {}) override;
    LanguageDetectionResult detectLanguage(std::span<const float> samples) override;

    std::shared_ptr<SegmentSeeker> segmentSeeker() const override;
    void setSegmentSeeker(std::shared_ptr<SegmentSeeker> seeker) override;

    void unloadModels() override;
    // whisper.cpp's padded copy and spectrogram of one window at most: it is handed one at a time.
    MemoryNeed decodeNeed(std::uint64_t sampleCount) const override;

    std::optional<ModelMemoryNeed> memoryNeed() const override;
    MemoryNeed unusedWorkingMemory() const override;

    struct Model;    // the whisper.cpp context, shared with the tokenizer
    struct Control;  // one transcription's state, shared with whisper.cpp's callbacks

private:
    WhisperCppPipeline(std::shared_ptr<Model> model, int threads);

    TranscriptionResult transcribeChunk(std::span<const float> samples, std::int64_t chunkStart,
                                        const DecodingOptions& options, Control& control);
    WindowDecoding decodeWindow(std::span<const float> samples, const DecodingOptions& options, Control& control);

    std::shared_ptr<Model> model_;
    std::shared_ptr<const SibiloTokenizer> tokenizer_;
    int threads_;
};

}  // namespace norvel2
