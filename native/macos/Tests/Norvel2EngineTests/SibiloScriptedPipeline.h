/*
 * Provides test doubles for the Whisper pipeline interface: a tokenizer whose encoding a test
 * supplies as a function, and a pipeline that answers transcription and language-detection calls
 * from queues of scripted steps. Each transcribe or detectLanguage call first records its input,
 * then pops the front step of its queue and runs it. Steps are therefore used in the order tests
 * pushed them, and an empty queue throws std::logic_error. The static result helper and the answer
 * methods build and enqueue canned answers. The model-describing fields are returned as they
 * stand, so a test sets them before the code under test reads them.
 */
#pragma once

#include "Norvel2Engine/Sibilo/WhisperPipeline.h"

#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvel2::test {

// Tokenizer double: encode forwards to the encoder the test sets and gives an empty id list when
// none is set. The first special id is fixed, so helpers that treat ids at or above it as special
// see the same boundary in every test.
class ScriptedTokenizer final : public SibiloTokenizer {
public:
    static constexpr std::int32_t special = 50257;
    std::function<std::vector<std::int32_t>(const std::string&)> encoder;

    std::vector<std::int32_t> encode(const std::string& text) const override {
        return encoder ? encoder(text) : std::vector<std::int32_t>{};
    }
    std::int32_t firstSpecialTokenId() const override { return special; }
};

// A Whisper pipeline whose answers a test scripts call by call.
class ScriptedPipeline final : public WhisperPipeline {
public:
    struct TranscribeCall {
        std::vector<float> samples;
        DecodingOptions options;
    };
    using TranscribeStep = std::function<std::vector<TranscriptionResult>(
        std::span<const float>, const DecodingOptions&, const TranscriptionProgressCallback&)>;
    using DetectStep = std::function<LanguageDetectionResult(std::span<const float>)>;

    // Returned unchanged by featureExtractorWindowSamples; left empty, the pipeline reports no
    // window size.
    std::optional<std::int64_t> windowSamples;
    int tokenContext = 224;
    bool multilingual = true;
    std::shared_ptr<ScriptedTokenizer> scriptedTokenizer = std::make_shared<ScriptedTokenizer>();
    // When false, tokenizer() returns null, so tests can drive the code paths that run without a
    // tokenizer.
    bool hasTokenizer = true;

    std::deque<TranscribeStep> transcribeSteps;
    std::deque<DetectStep> detectSteps;
    // Every call's samples are copied here with their options, in call order, for tests to inspect
    // afterwards.
    std::vector<TranscribeCall> transcribeCalls;
    std::vector<std::vector<float>> detectCalls;
    std::shared_ptr<SegmentSeeker> seeker = std::make_shared<DefaultSegmentSeeker>();
    // Counts unloadModels calls; nothing is released and later calls still answer from the queues.
    int unloads = 0;
    // The chunk count every transcription reports; unset: one chunk per result.
    std::optional<std::size_t> reportedChunks;

    // One result holding one segment per (seek, text) pair; every token an ordinary id
    // with the given log-probability.
    static std::vector<TranscriptionResult> result(std::vector<std::pair<std::int64_t, std::string>> segments,
                                                   float logProbability = -0.1f, float ratio = 1.0f) {
        TranscriptionResult result;
        // Each segment ends with the special id at log-probability -5, so confidence code that
        // skips special ids sees only the ordinary token; an empty text gets the special token
        // alone. For {(0, "Hallo"), (480000, " Welt")} the result text is "Hallo Welt" and it
        // holds two segments.
        for (auto& [seek, text] : segments) {
            WhisperSegment segment{seek, text, {}, ratio};
            if (!text.empty()) segment.tokenLogProbs.push_back({{100, logProbability}});
            segment.tokenLogProbs.push_back({{ScriptedTokenizer::special, -5.0f}});
            result.text += text;
            result.segments.push_back(std::move(segment));
        }
        return {result};
    }

    void answer(std::vector<TranscriptionResult> results) {
        // The step ignores samples, options and progress and returns its captured copy of results.
        transcribeSteps.push_back([results](auto, auto&, auto&) { return results; });
    }
    void answerLanguage(std::string code, float probability) {
        detectSteps.push_back([code, probability](auto) {
            // Only the chosen code appears in langLogProbs, stored as a natural log so that exp
            // recovers the probability; 0.9 is stored as about -0.105.
            return LanguageDetectionResult{code, {{code, std::log(probability)}}};
        });
    }

    std::optional<std::int64_t> featureExtractorWindowSamples() const override { return windowSamples; }
    int maximumTokenContext() const override { return tokenContext; }
    bool isMultilingual() const override { return multilingual; }
    std::shared_ptr<const SibiloTokenizer> tokenizer() const override {
        return hasTokenizer ? scriptedTokenizer : nullptr;
    }
    std::shared_ptr<const VoiceFrameClassifier> voiceFrameClassifier() const override { return nullptr; }

    PipelineTranscription transcribe(std::span<const float> samples, const DecodingOptions& options,
                                     const TranscriptionProgressCallback& progress, std::stop_token = {}) override {
        // Recorded before the empty-queue check, so even an unscripted call shows up in
        // transcribeCalls.
        transcribeCalls.push_back({{samples.begin(), samples.end()}, options});
        if (transcribeSteps.empty()) throw std::logic_error("unscripted transcription");
        // The step is moved out before pop_front so it survives its removal from the deque.
        auto step = std::move(transcribeSteps.front());
        transcribeSteps.pop_front();
        PipelineTranscription transcription{step(samples, options, progress)};
        // Without reportedChunks, a step that returns two results reports a chunkCount of 2.
        transcription.chunkCount = reportedChunks.value_or(transcription.results.size());
        return transcription;
    }
    LanguageDetectionResult detectLanguage(std::span<const float> samples) override {
        detectCalls.emplace_back(samples.begin(), samples.end());
        if (detectSteps.empty()) throw std::logic_error("unscripted language detection");
        auto step = std::move(detectSteps.front());
        detectSteps.pop_front();
        return step(samples);
    }
    std::shared_ptr<SegmentSeeker> segmentSeeker() const override { return seeker; }
    void setSegmentSeeker(std::shared_ptr<SegmentSeeker> s) override { seeker = std::move(s); }
    void unloadModels() override { ++unloads; }
};

}  // namespace norvel2::test
