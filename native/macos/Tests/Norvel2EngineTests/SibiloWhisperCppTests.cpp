/*
 * Exercises the whisper.cpp pipeline and the Sibilo engine against small models generated into
 * temporary folders. It covers loading and the reported model properties, refusal of missing or
 * corrupt files, language detection, windowed and voice-chunked transcription, stopping through
 * progress or cancellation, and engine load and unload. Most tests use random weights with a
 * 64-token text context, so decodes give arbitrary text quickly. The assertions therefore check
 * structure such as seeks, counts, ranges and exceptions rather than words. CancelAtFirstToken
 * wraps a real pipeline so that a shared Cancellation is cancelled from inside the first progress
 * report.
 */
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/Sibilo/SibiloEngine.h"
#include "Norvel2Engine/Sibilo/VoiceChunker.h"
#include "Norvel2Engine/Sibilo/WhisperChunking.h"
#include "Norvel2Engine/Sibilo/WhisperCppPipeline.h"
#include "Norvel2Engine/Sibilo/WhisperPass.h"
#include "StandardErrorCapture.h"
#include "TemporaryFolder.h"
#include "TestModels/WhisperTestModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace norvel2;
namespace fs = std::filesystem;

namespace {

// Owns a temporary folder holding a generated model under the pipeline's expected file name; the
// folder lives exactly as long as this object.
class ModelFolder {
public:
    // A short text context keeps random-weight decodes (which rarely end early) quick.
    explicit ModelFolder(WhisperBehaviour behaviour = WhisperBehaviour::random, std::int32_t textContext = 64) {
        WhisperModelOptions options;
        options.behaviour = behaviour;
        options.textContext = textContext;
        writeWhisperModel(folder_ / WhisperCppPipeline::modelFileName, options);
    }
    const fs::path& path() const { return folder_.path(); }

private:
    test::TemporaryFolder folder_{"sibilo"};
};

// A tone with short pauses: neither silence nor clipped.
std::vector<float> audio(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Every fifth second is silence (samples 64'000 to 79'999, then 144'000 to 159'999, and so
        // on); the rest is a 440 Hz tone at 0.3.
        const bool pause = (i / 16'000) % 5 == 4;
        samples[i] =
            pause ? 0.0f : 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16'000.0));
    }
    return samples;
}

// One compute thread: the tests share the machine with other builds, and ggml's threads spin.
std::shared_ptr<WhisperPipeline> loadPipeline(const fs::path& folder) {
    return WhisperCppPipeline::load(folder.string(), fs::path(NORVEL2_SOURCE_DIR), 1);
}

// Forwards to a real pipeline and cancels the token when the first token is reported.
class CancelAtFirstToken final : public WhisperPipeline {
public:
    CancelAtFirstToken(std::shared_ptr<WhisperPipeline> inner, std::shared_ptr<Cancellation> cancellation)
        : inner_(std::move(inner)), cancellation_(std::move(cancellation)) {}
    // Counts the progress reports passed through; the first one triggers the cancel.
    int reports = 0;

    std::optional<std::int64_t> featureExtractorWindowSamples() const override {
        return inner_->featureExtractorWindowSamples();
    }
    int maximumTokenContext() const override { return inner_->maximumTokenContext(); }
    bool isMultilingual() const override { return inner_->isMultilingual(); }
    std::shared_ptr<const SibiloTokenizer> tokenizer() const override { return inner_->tokenizer(); }
    std::shared_ptr<const VoiceFrameClassifier> voiceFrameClassifier() const override {
        return inner_->voiceFrameClassifier();
    }
    PipelineTranscription transcribe(std::span<const float> samples, const DecodingOptions& options,
                                     const TranscriptionProgressCallback& progress,
                                     std::stop_token stop = {}) override {
        // Wraps the caller's callback: the first report cancels the shared token, then still asks
        // the caller's callback, whose answer goes back to the inner pipeline.
        return inner_->transcribe(
            samples, options,
            [&](const TranscriptionProgress& report) {
                if (++reports == 1) cancellation_->cancel();
                return progress(report);
            },
            std::move(stop));
    }
    LanguageDetectionResult detectLanguage(std::span<const float> samples) override {
        return inner_->detectLanguage(samples);
    }
    std::shared_ptr<SegmentSeeker> segmentSeeker() const override { return inner_->segmentSeeker(); }
    void setSegmentSeeker(std::shared_ptr<SegmentSeeker> seeker) override {
        inner_->setSegmentSeeker(std::move(seeker));
    }
    void unloadModels() override { inner_->unloadModels(); }

private:
    std::shared_ptr<WhisperPipeline> inner_;
    std::shared_ptr<Cancellation> cancellation_;
};

// The Tokenizer folder of the engine's resource bundle under the source root, for tests that call
// load with explicit paths.
fs::path tokenizerFolder() {
    return fs::path(NORVEL2_SOURCE_DIR) / "native/macos/Sources/Norvel2Engine/Resources" /
           "Norvel2Native_Norvel2Engine.bundle" / "Tokenizer";
}

}  // namespace

TEST(SibiloWhisperCppModelTest, LoadsAndReportsTheModel) {
    // The model is written with a 448-token text context, yet the pipeline is expected to report
    // 224.
    ModelFolder folder(WhisperBehaviour::random, 448);
    const auto pipeline = loadPipeline(folder.path());
    EXPECT_TRUE(pipeline->isMultilingual());
    EXPECT_EQ(pipeline->maximumTokenContext(), 224);
    EXPECT_FALSE(pipeline->featureExtractorWindowSamples());

    const auto tokenizer = pipeline->tokenizer();
    ASSERT_TRUE(tokenizer);
    const auto ids = tokenizer->encode(" Anna, Zürich, Kubernetes");
    EXPECT_FALSE(ids.empty());
    // Every id the tokenizer gives for ordinary text lies below its first special id.
    for (auto id : ids) EXPECT_LT(id, tokenizer->firstSpecialTokenId());

    // The tokenizer handle taken earlier stays callable but encodes nothing after the unload, and
    // both decoding calls throw.
    pipeline->unloadModels();
    EXPECT_TRUE(tokenizer->encode("Anna").empty());
    EXPECT_THROW(pipeline->transcribe(audio(16'000), {}, {}), WhisperPipelineError);
    EXPECT_THROW(pipeline->detectLanguage(audio(16'000)), WhisperPipelineError);
}

TEST(SibiloWhisperCppModelTest, BrokenOrMissingModelFilesFailToLoad) {
    ModelFolder folder;
    // A folder without the model file throws WhisperPipelineError instead of yielding a pipeline.
    EXPECT_THROW(WhisperCppPipeline::load((folder.path() / "elsewhere").string(), tokenizerFolder()),
                 WhisperPipelineError);
    // Truncates the valid model and writes plain text in its place, which load must also refuse.
    std::ofstream(folder.path() / WhisperCppPipeline::modelFileName, std::ios::trunc) << "not a model";
    EXPECT_THROW(WhisperCppPipeline::load(folder.path().string(), tokenizerFolder()), WhisperPipelineError);
}

TEST(SibiloWhisperCppModelTest, DetectsLanguageAndTranscribesWindowByWindow) {
    ModelFolder folder;
    const auto pipeline = loadPipeline(folder.path());

    const auto detection = pipeline->detectLanguage(audio(16'000));
    // The detected code must be among the returned log-probabilities, and its exp must be a
    // probability in (0, 1].
    ASSERT_TRUE(detection.langLogProbs.count(detection.language));
    const float probability = std::exp(detection.langLogProbs.at(detection.language));
    EXPECT_GT(probability, 0.0f);
    EXPECT_LE(probability, 1.0f);
    // Empty audio is refused rather than given a language.
    EXPECT_THROW(pipeline->detectLanguage({}), WhisperPipelineError);

    // 40 s without chunking: two windows, every segment seeks to its window's first sample.
    int progressCalls = 0;
    const auto transcription = pipeline->transcribe(
        audio(640'000), DecodingOptions::recognition(std::string("de"), 224), [&](const TranscriptionProgress&) {
            ++progressCalls;
            return true;
        });
    // Without chunking, the whole 40 s counts as one chunk, and one result holds the segments of
    // both windows.
    EXPECT_EQ(transcription.chunkCount, 1u);
    const auto& results = transcription.results;
    ASSERT_EQ(results.size(), 1u);
    EXPECT_GT(progressCalls, 0);
    std::string joined;
    for (const auto& segment : results[0].segments) {
        // Each segment seeks to a window start: 0, or 480'000, which is 30 s at 16 kHz.
        EXPECT_TRUE(segment.seek == 0 || segment.seek == 480'000) << segment.seek;
        EXPECT_TRUE(std::isfinite(segment.compressionRatio));
        joined += segment.text;
    }
    // The result text is exactly the concatenation of its segment texts, with no added separators.
    EXPECT_EQ(joined, results[0].text);

    // A code whisper.cpp does not know is refused rather than decoded with a wrong language token.
    EXPECT_THROW(pipeline->transcribe(audio(16'000), DecodingOptions::recognition(std::string("xx-YY"), 224), {}),
                 WhisperPipelineError);
}

TEST(SibiloWhisperCppModelTest, GivesOneResultPerVoiceChunk) {
    ModelFolder folder;
    const auto pipeline = loadPipeline(folder.path());
    // Prepares 45 s of audio and matching options for chunked decoding with 480'000-sample
    // windows. A VoiceChunker with the same padding and no classifier computes chunks for the test
    // to compare with the pipeline's results.
    auto samples = WhisperChunking::audio(audio(720'000), 480'000);
    const auto options = WhisperChunking::options(DecodingOptions::recognition(std::string("en"), 224),
                                                  static_cast<std::int64_t>(samples.size()), 480'000);
    const auto chunks = VoiceChunker(WhisperChunking::windowPadding, nullptr).chunkAll(samples, 480'000, options);
    // At least two chunks are required, so the mapping from results to chunks is not trivial.
    ASSERT_GE(chunks.size(), 2u);

    const auto transcription =
        pipeline->transcribe(samples, options, [](const TranscriptionProgress&) { return true; });
    EXPECT_EQ(transcription.chunkCount, chunks.size());
    const auto& results = transcription.results;
    EXPECT_EQ(results.size(), chunks.size());
    // All of result i's segments must seek inside chunk i's half-open range [start, end).
    for (std::size_t i = 0; i < results.size(); ++i) {
        for (const auto& segment : results[i].segments) {
            EXPECT_GE(segment.seek, chunks[i].start);
            EXPECT_LT(segment.seek, chunks[i].end);
        }
    }
}

TEST(SibiloWhisperCppModelTest, StopsWhenProgressSaysSoAndCancellationSurfaces) {
    ModelFolder folder;
    const auto pipeline = loadPipeline(folder.path());
    int calls = 0;
    // Answering stop on the very first report makes transcribe throw, although 60 s of audio would
    // otherwise span two windows.
    EXPECT_THROW(pipeline->transcribe(audio(960'000), DecodingOptions::recognition(std::string("de"), 224),
                                      [&](const TranscriptionProgress&) {
                                          ++calls;
                                          return false;
                                      }),
                 WhisperPipelineError);
    EXPECT_EQ(calls, 1) << "no further window is decoded once stopped";

    // Through the decode path: the token is cancelled while whisper.cpp decodes, so the
    // pipeline's stop surfaces as a cancellation with one progress line.
    auto cancellation = std::make_shared<Cancellation>();
    const auto cancelling = std::make_shared<CancelAtFirstToken>(pipeline, cancellation);
    // The pass carries the same Cancellation that the wrapper cancels, with a 480'000-sample
    // window.
    const WhisperPass pass{cancelling, 480'000, cancellation};
    // Captures standard error, so the progress lines printed by the decode path can be counted.
    test::StandardErrorCapture capture;
    EXPECT_THROW(sibilo::recognizeWhisper(audio(960'000), DecodingOptions::recognition(std::string("de"), 224), pass),
                 CancellationError);
    EXPECT_EQ(cancelling->reports, 1) << "the report that cancels is answered with stop";
    // Exactly one progress line, for the report that cancelled, and none after it.
    EXPECT_EQ(capture.count("INFERENCE_DECODER_PROGRESS"), 1u);
}

TEST(SibiloWhisperCppModelTest, EngineRecognisesAndUnloads) {
    // The silent behaviour makes the model decode no text, so the expected result does not depend
    // on the audio.
    ModelFolder folder(WhisperBehaviour::silent);
    SibiloEngine engine;
    engine.load(folder.path().string(), tokenizerFolder());
    ASSERT_TRUE(engine.loaded());
    EXPECT_EQ(engine.windowSamples(), 480'000u);
    ASSERT_TRUE(engine.tokenizer());

    SibiloDecodeRequest request;
    // Prompt ids come from the engine's own tokenizer, the one it loaded from tokenizerFolder.
    request.promptTokens = engine.tokenizer()->encode(" Anna, Zürich");
    const auto recognition = engine.recognizeWhisper(audio(32'000), request, std::make_shared<Cancellation>());
    EXPECT_TRUE(recognition.result.text.empty()) << "a silent model decodes nothing, also in the fallbacks";
    EXPECT_FALSE(recognition.suspected);

    engine.unload();
    EXPECT_FALSE(engine.loaded());
    // A failed load throws and leaves the engine unloaded.
    EXPECT_THROW(engine.load((folder.path() / "missing").string(), tokenizerFolder()), WhisperPipelineError);
    EXPECT_FALSE(engine.loaded());
}
