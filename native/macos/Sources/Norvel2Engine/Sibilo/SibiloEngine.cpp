/*
 * Wraps a Whisper pipeline built by a factory. load replaces any loaded pipeline and wraps its
 * segment seeker so that decoding always advances. The memory queries answer empty while nothing
 * is loaded. recognizeWhisper picks chunked or whole-recording decoding by comparing the
 * recording's length with the window length. Every query goes through pipeline_, so after unload
 * or a failed load each one answers empty or throws modelUnavailable.
 */
#include "Norvel2Engine/Sibilo/SibiloEngine.h"

#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/RecordingMemoryNeed.h"
#include "Norvel2Engine/Sibilo/SegmentSeeker.h"
#include "Norvel2Engine/Sibilo/WhisperChunking.h"
#include "Norvel2Engine/Sibilo/WhisperCppPipeline.h"
#include "Norvel2Engine/Sibilo/WhisperPass.h"

namespace norvel2 {

// An empty factory is replaced by one that loads whisper.cpp, so factory_ is never empty when load
// calls it.
SibiloEngine::SibiloEngine(PipelineFactory factory)
    : factory_(factory
                   ? std::move(factory)
                   : PipelineFactory([](const std::string& modelFolder, const std::filesystem::path& tokenizerFolder) {
                         return WhisperCppPipeline::load(modelFolder, tokenizerFolder);
                     })) {}

void SibiloEngine::load(const std::string& modelFolder, const std::filesystem::path& tokenizerFolder) {
    // The old pipeline is unloaded first, so a failed load leaves the engine unloaded rather than
    // still on the previous model.
    unload();
    auto pipeline = factory_(modelFolder, tokenizerFolder);
    if (!pipeline) throw EngineError(EngineError::modelLoadFailed);
    // Decoding must always move forward through the audio, whatever the seeker answers.
    pipeline->setSegmentSeeker(std::make_shared<ProgressingSegmentSeeker>(pipeline->segmentSeeker()));
    pipeline_ = std::move(pipeline);
}

bool SibiloEngine::loaded() const { return pipeline_ != nullptr; }

void SibiloEngine::unload() {
    if (!pipeline_) return;
    pipeline_->unloadModels();
    pipeline_.reset();
}

std::optional<ModelMemoryNeed> SibiloEngine::memoryNeed() const {
    return pipeline_ ? pipeline_->memoryNeed() : std::nullopt;
}

MemoryNeed SibiloEngine::unusedWorkingMemory() const {
    return pipeline_ ? pipeline_->unusedWorkingMemory() : MemoryNeed{};
}

std::size_t SibiloEngine::windowSamples() const {
    std::int64_t window = WhisperPipeline::defaultWindowSamples;
    if (pipeline_) {
        // A missing or non-positive report keeps the default; the whisper.cpp pipeline reports
        // none.
        if (const auto reported = pipeline_->featureExtractorWindowSamples(); reported && *reported > 0)
            window = *reported;
    }
    return static_cast<std::size_t>(window);
}

std::shared_ptr<const SibiloTokenizer> SibiloEngine::tokenizer() const {
    return pipeline_ ? pipeline_->tokenizer() : nullptr;
}

MemoryNeed SibiloEngine::recordingNeed(std::uint64_t sampleCount) const {
    if (!pipeline_) return {};
    MemoryNeed need = pipeline_->decodeNeed(sampleCount);
    // Only a recording longer than one window is copied with the tail appended (see
    // recognizeWhisper), so only then are its samples plus tailSamples counted on top of the
    // decode need.
    if (sampleCount > windowSamples())
        need += floatSamplesNeed(sampleCount + static_cast<std::uint64_t>(WhisperChunking::tailSamples));
    return need;
}

SibiloRecognition SibiloEngine::recognizeWhisper(const std::vector<float>& samples, const SibiloDecodeRequest& request,
                                                 const std::shared_ptr<Cancellation>& cancellation) {
    if (!pipeline_) throw EngineError(EngineError::modelUnavailable);
    const auto window = static_cast<std::int64_t>(windowSamples());
    DecodingOptions options =
        WhisperChunking::options(DecodingOptions::recognition(request.language, pipeline_->maximumTokenContext()),
                                 static_cast<std::int64_t>(samples.size()), window);
    options.promptTokens = request.promptTokens;
    const WhisperPass pass{pipeline_, window, cancellation};
    // A recording within one window is passed as the caller's samples; a longer one goes as a copy
    // with tailSamples zeros appended and is decoded in voice chunks.
    if (options.chunkingStrategy == ChunkingStrategy::none) return sibilo::recognizeWhisper(samples, options, pass);
    return sibilo::recognizeWhisper(WhisperChunking::audio(samples, window), options, pass);
}

}  // namespace norvel2
