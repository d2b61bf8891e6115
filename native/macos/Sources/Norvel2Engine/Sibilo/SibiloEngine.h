#pragma once

#include "Norvel2Engine/EngineComponents.h"
#include "Norvel2Engine/Sibilo/WhisperPipeline.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace norvel2 {

// The Sibilo side of the registry: owns the loaded Whisper pipeline and runs its recognitions.
// Called only from inside registry operations, one at a time.
class SibiloEngine final : public SibiloComponent {
public:
    using PipelineFactory = std::function<std::shared_ptr<WhisperPipeline>(
        const std::string& modelFolder, const std::filesystem::path& tokenizerFolder)>;

    // Without a factory the pipeline runs on whisper.cpp.
    explicit SibiloEngine(PipelineFactory factory = {});

    void load(const std::string& modelFolder, const std::filesystem::path& tokenizerFolder) override;
    bool loaded() const override;
    void unload() override;
    std::optional<ModelMemoryNeed> memoryNeed() const override;
    MemoryNeed unusedWorkingMemory() const override;
    // The window length in samples: the feature extractor's, else the pipeline's default.
    std::size_t windowSamples() const;
    std::shared_ptr<const SibiloTokenizer> tokenizer() const override;
    // A recording longer than one window: its copy with the zero tail; and the pipeline's own
    // need for one window.
    MemoryNeed recordingNeed(std::uint64_t sampleCount) const override;
    SibiloRecognition recognizeWhisper(const std::vector<float>& samples, const SibiloDecodeRequest& request,
                                       const std::shared_ptr<Cancellation>& cancellation) override;

private:
    PipelineFactory factory_;
    std::shared_ptr<WhisperPipeline> pipeline_;
};

}  // namespace norvel2
