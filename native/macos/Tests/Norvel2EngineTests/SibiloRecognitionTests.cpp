/*
 * Checks how Sibilo decodes, retries and wraps its pipeline, one layer at a time:
 * `sibilo::decode`, `sibilo::detectLanguage`, `sibilo::recognizeWhisper`,
 * `ProgressingSegmentSeeker` and `SibiloEngine`. Each test queues canned answers on a
 * `ScriptedPipeline` through `answer`, `answerLanguage`, `transcribeSteps` or `detectSteps`. It
 * then inspects what the code under test sent, which is recorded in `transcribeCalls` and
 * `detectCalls`. The pipeline and the `Cancellation` token are shared between the fixture and
 * every `WhisperPass` it builds. Calling `cancel()` from inside a scripted step therefore
 * simulates a user cancelling in the middle of a pipeline call.
 */
#include "EngineErrorCode.h"
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Sibilo/SegmentSeeker.h"
#include "Norvel2Engine/Sibilo/SibiloEngine.h"
#include "Norvel2Engine/Sibilo/VoiceChunker.h"
#include "Norvel2Engine/Sibilo/WhisperChunking.h"
#include "Norvel2Engine/Sibilo/WhisperPass.h"
#include "SibiloScriptedPipeline.h"
#include "StandardErrorCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using namespace norvel2;
using test::ScriptedPipeline;

namespace {

// Samples whose values tell their index, so a test can see which range a decode was given.
std::vector<float> indexed(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i);
    return samples;
}

// Every `pass()` call builds a fresh `WhisperPass` over the same pipeline and token, with a
// 480'000-sample window, which is the window length the window assertions below rely on.
struct Fixture {
    std::shared_ptr<ScriptedPipeline> pipeline = std::make_shared<ScriptedPipeline>();
    std::shared_ptr<Cancellation> cancellation = std::make_shared<Cancellation>();
    WhisperPass pass() const { return WhisperPass{pipeline, 480'000, cancellation}; }
};

// Recognition options with no language unless one is given, so tests without an argument exercise
// language detection.
DecodingOptions options(std::optional<std::string> language = std::nullopt) {
    return DecodingOptions::recognition(language, 224);
}

}  // namespace

// Two results: the first has two segments at seek 0 and the second has one at seek 480'000, so
// decode must merge segments across results and windows.
TEST(SibiloRecognitionTest, DecodeFoldsResultsIntoTextConfidenceRatioAndWindows) {
    Fixture f;
    // The leading `[MUSIC]` tag and the leading spaces are expected to vanish from the joined
    // text.
    auto results = ScriptedPipeline::result({{0, " [MUSIC] Guten"}, {0, " Tag"}}, -0.1f, 1.5f);
    auto second = ScriptedPipeline::result({{480'000, " und"}}, -0.3f, 2.0f);
    results.push_back(second.front());
    f.pipeline->answer(results);

    const auto samples = indexed(600'000);
    const auto decoded = sibilo::decode(options(), samples, f.pass());
    EXPECT_EQ(decoded.result.text, "Guten Tag und");
    ASSERT_TRUE(decoded.result.confidence);
    // The confidence is the exponential of the mean per-segment value, and both segments of the
    // first result carry -0.1: exp((-0.1 - 0.1 - 0.3) / 3) = exp(-0.1667) ≈ 0.846.
    EXPECT_NEAR(*decoded.result.confidence, std::exp((-0.1f - 0.1f - 0.3f) / 3), 1e-6);
    EXPECT_TRUE(decoded.result.warnings.empty());
    // The expected 2.0 is the second result's ratio, not the first result's 1.5.
    EXPECT_FLOAT_EQ(decoded.compressionRatio, 2.0f);
    ASSERT_EQ(decoded.windows.size(), 2u);
    // The second window starts at its result's seek of 480'000 and ends at the sample count of
    // 600'000, not at 960'000.
    EXPECT_EQ(decoded.windows[1].samples, (SampleRange{480'000, 600'000}));

    // Without a tokenizer there is no confidence; without segments the ratio is 0.
    f.pipeline->hasTokenizer = false;
    // A single empty result with no tokenizer yields no confidence, no ratio and no windows, and
    // does not throw.
    f.pipeline->answer({TranscriptionResult{}});
    const auto bare = sibilo::decode(options(), samples, f.pass());
    EXPECT_FALSE(bare.result.confidence);
    EXPECT_EQ(bare.compressionRatio, 0.0f);
    EXPECT_TRUE(bare.windows.empty());
}

// The progress callback keeps answering true until the shared token is cancelled and then answers
// false. Only one progress line reaches stderr even though two reports succeed.
TEST(SibiloRecognitionTest, ProgressReportsOnceAndStopsWhenCancelled) {
    Fixture f;
    std::vector<bool> answers;
    f.pipeline->transcribeSteps.push_back([&](auto, auto&, const TranscriptionProgressCallback& progress) {
        answers.push_back(progress({0, 1}));
        answers.push_back(progress({0, 2}));
        f.cancellation->cancel();
        answers.push_back(progress({0, 3}));
        return ScriptedPipeline::result({{0, "x"}});
    });
    test::StandardErrorCapture capture;
    // The step returns a normal result, yet decode still throws, because the token was cancelled
    // during the call.
    EXPECT_THROW(sibilo::decode(options(), indexed(1000), f.pass()), CancellationError);
    EXPECT_EQ(answers, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(capture.count("INFERENCE_DECODER_PROGRESS"), 1u);
}

// A pipeline error passes through unchanged while the token is clear, and becomes a
// `CancellationError` once the token is set.
TEST(SibiloRecognitionTest, PipelineErrorsBecomeCancellationOnceCancelled) {
    Fixture f;
    f.pipeline->transcribeSteps.push_back(
        [](auto, auto&, auto&) -> std::vector<TranscriptionResult> { throw WhisperPipelineError("decoder broke"); });
    EXPECT_THROW(sibilo::decode(options(), indexed(1000), f.pass()), WhisperPipelineError);

    f.pipeline->transcribeSteps.push_back([&](auto, auto&, auto&) -> std::vector<TranscriptionResult> {
        f.cancellation->cancel();
        throw WhisperPipelineError("stopped");
    });
    EXPECT_THROW(sibilo::decode(options(), indexed(1000), f.pass()), CancellationError);

    // Cancelled before the call: the pipeline is not asked at all.
    const auto calls = f.pipeline->transcribeCalls.size();
    EXPECT_THROW(sibilo::decode(options(), indexed(1000), f.pass()), CancellationError);
    EXPECT_EQ(f.pipeline->transcribeCalls.size(), calls);
}

TEST(SibiloRecognitionTest, EveryVoiceChunkNeedsAResult) {
    // Speech with two clear pauses, longer than one (small) window: three voice chunks.
    std::vector<float> samples(120'000, 0.3f);
    // Two 8'000-sample silent gaps split 120'000 samples of constant 0.3 into three voice runs
    // with a 48'000-sample window.
    for (std::size_t i = 36'000; i < 44'000; ++i) samples[i] = 0;
    for (std::size_t i = 76'000; i < 84'000; ++i) samples[i] = 0;
    DecodingOptions chunked = options();
    chunked.chunkingStrategy = ChunkingStrategy::voiceActivity;
    // The expected chunk count comes from the same chunker the pipeline would use, fed the same
    // window and options.
    const auto chunks = VoiceChunker(WhisperChunking::windowPadding, nullptr).chunkAll(samples, 48'000, chunked);
    ASSERT_EQ(chunks.size(), 3u);

    Fixture f;
    const WhisperPass pass{f.pipeline, 48'000, f.cancellation};
    // The scripted pipeline reports this chunk count, and decode compares it with the number of
    // results returned.
    f.pipeline->reportedChunks = chunks.size();
    const auto one = ScriptedPipeline::result({{0, "a"}}).front();
    // Two results for three chunks must fail with `inferenceFailed`. Three or four results must
    // pass, so only a shortfall counts as an error.
    f.pipeline->answer({one, one});
    EXPECT_EQ(test::codeOf([&] { sibilo::decode(chunked, samples, pass); }), EngineError::inferenceFailed);
    f.pipeline->answer({one, one, one});
    EXPECT_NO_THROW(sibilo::decode(chunked, samples, pass));
    f.pipeline->answer({one, one, one, one});
    EXPECT_NO_THROW(sibilo::decode(chunked, samples, pass));
    // Without chunking the count is not checked.
    f.pipeline->answer({one});
    EXPECT_NO_THROW(sibilo::decode(options(), samples, pass));
}

TEST(SibiloRecognitionTest, LanguageDetection) {
    Fixture f;
    // Detection reports the queued language together with the probability queued for it.
    f.pipeline->answerLanguage("de", 0.6f);
    const auto detected = sibilo::detectLanguage(indexed(100), f.pass());
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->language, "de");
    EXPECT_NEAR(detected->probability, 0.6f, 1e-6);

    // The detected language "fr" has no entry in the probability list, which holds only "de", so
    // its probability is expected to be 0.
    f.pipeline->detectSteps.push_back([](auto) { return LanguageDetectionResult{"fr", {{"de", -0.1f}}}; });
    EXPECT_EQ(sibilo::detectLanguage(indexed(100), f.pass())->probability, 0.0f);

    // Cancelling during detection turns the pipeline error into a `CancellationError`, as in
    // decode.
    f.pipeline->detectSteps.push_back([&](auto) -> LanguageDetectionResult {
        f.cancellation->cancel();
        throw WhisperPipelineError("stopped");
    });
    EXPECT_THROW(sibilo::detectLanguage(indexed(100), f.pass()), CancellationError);

    Fixture english;
    // A model that is not multilingual gets no detection at all: the result is empty and the
    // pipeline is never asked.
    english.pipeline->multilingual = false;
    EXPECT_FALSE(sibilo::detectLanguage(indexed(100), english.pass()));
    EXPECT_TRUE(english.pipeline->detectCalls.empty());
}

TEST(SibiloRecognitionTest, OnlyTheEmptyMiddleWindowIsRetriedOnItsOwnSamples) {
    Fixture f;
    // Three windows start at 0, 480'000 and 960'000, and only the middle one holds a blank
    // segment.
    f.pipeline->answer(ScriptedPipeline::result({{0, " Anfang"}, {480'000, " "}, {960'000, " Ende"}}));
    f.pipeline->answerLanguage("de", 0.9f);
    // Queued after the language answer, this is what the retry of the middle window decodes to.
    f.pipeline->answer(ScriptedPipeline::result({{0, " Mitte"}}, -0.2f));

    const auto samples = indexed(1'000'000);
    const auto recognition = sibilo::recognizeWhisper(samples, options(), f.pass());
    EXPECT_EQ(recognition.result.text, "Anfang Mitte Ende");
    EXPECT_FALSE(recognition.suspected);
    ASSERT_TRUE(recognition.result.confidence);
    // The retry's -0.2 replaces the blank segment, and the other two segments are expected to
    // count as -0.1: exp(-0.4 / 3) ≈ 0.875.
    EXPECT_NEAR(*recognition.result.confidence, std::exp((-0.1f - 0.2f - 0.1f) / 3), 1e-6);

    ASSERT_EQ(f.pipeline->transcribeCalls.size(), 2u);
    const auto& retry = f.pipeline->transcribeCalls[1];
    // The retry gets exactly the middle window, samples 480'000 to 960'000. The indexed samples
    // make its first value 480'000.
    ASSERT_EQ(retry.samples.size(), 480'000u);
    EXPECT_EQ(retry.samples.front(), 480'000.0f);
    // The retry uses the language detected on that window and allows no temperature fallback.
    EXPECT_EQ(retry.options.language, "de");
    EXPECT_EQ(retry.options.temperatureFallbackCount, 0);
    ASSERT_EQ(f.pipeline->detectCalls.size(), 1u);
    EXPECT_EQ(f.pipeline->detectCalls[0].size(), 480'000u);
    EXPECT_EQ(f.pipeline->detectCalls[0].front(), 480'000.0f);
}

TEST(SibiloRecognitionTest, AllEmptyWindowsAreLeftToTheWholeRecordingFallback) {
    Fixture f;
    // Both windows come back empty: one holds only a space and the other only a blank-audio tag.
    f.pipeline->answer(ScriptedPipeline::result({{0, " "}, {480'000, "[BLANK_AUDIO]"}}));
    f.pipeline->answerLanguage("de", 0.1f);  // too unsure: no retry
    const auto recognition = sibilo::recognizeWhisper(indexed(900'000), options(), f.pass());
    EXPECT_TRUE(recognition.result.text.empty());
    // No window is retried, so only the first decode is recorded. The single detection covers all
    // 900'000 samples.
    EXPECT_EQ(f.pipeline->transcribeCalls.size(), 1u);
    ASSERT_EQ(f.pipeline->detectCalls.size(), 1u);
    EXPECT_EQ(f.pipeline->detectCalls[0].size(), 900'000u) << "the whole recording";
}

TEST(SibiloRecognitionTest, WindowPastTheEndOfTheSamplesIsNotRead) {
    Fixture f;
    // The second segment's seek of 2'000'000 lies beyond the 100'000 samples. Its empty window
    // must be skipped rather than sliced.
    f.pipeline->answer(ScriptedPipeline::result({{0, " da"}, {2'000'000, ""}}));
    const auto recognition = sibilo::recognizeWhisper(indexed(100'000), options("de"), f.pass());
    EXPECT_EQ(recognition.result.text, "da");
    // Because "de" is given there is nothing to detect, and only the first decode is recorded.
    EXPECT_EQ(f.pipeline->transcribeCalls.size(), 1u);
}

TEST(SibiloRecognitionTest, CancellingInsideRetriesEndsWithCancellation) {
    {
        Fixture f;  // during the language detection of the whole-recording retry
        // One empty window on 1000 samples with no language given leads to detection on the whole
        // recording. That detection cancels while still returning a normal answer.
        f.pipeline->answer(ScriptedPipeline::result({{0, ""}}));
        f.pipeline->detectSteps.push_back([&](auto) {
            f.cancellation->cancel();
            return LanguageDetectionResult{"de", {{"de", 0.0f}}};
        });
        EXPECT_THROW(sibilo::recognizeWhisper(indexed(1000), options(), f.pass()), CancellationError);
    }
    {
        Fixture f;  // during the decode of a window retry
        // With "de" given, the empty second window of a 700'000-sample recording is retried
        // directly. That retry cancels and throws.
        f.pipeline->answer(ScriptedPipeline::result({{0, " eins"}, {480'000, ""}}));
        f.pipeline->transcribeSteps.push_back([&](auto, auto&, auto&) -> std::vector<TranscriptionResult> {
            f.cancellation->cancel();
            throw WhisperPipelineError("stopped");
        });
        EXPECT_THROW(sibilo::recognizeWhisper(indexed(700'000), options("de"), f.pass()), CancellationError);
    }
}

TEST(SibiloRecognitionTest, ProgressingSeekerAlwaysMovesForward) {
    // The wrapped seeker returns a fixed seek together with one segment marked 7, and counts how
    // often word timestamps are requested.
    struct Stuck final : SegmentSeeker {
        std::int64_t answer = 0;
        int wordCalls = 0;
        SeekAnswer findSeekPointAndSegments(const SeekQuery&) override {
            return {answer, {WhisperSegment{7, "s", {}, 0}}};
        }
        std::vector<WhisperSegment> addWordTimestamps(std::vector<WhisperSegment> s, const DecodingOptions&) override {
            ++wordCalls;
            return s;
        }
    };
    auto inner = std::make_shared<Stuck>();
    ProgressingSegmentSeeker seeker(inner);
    const WindowDecoding decoding;
    const DecodingOptions opts;
    const auto ask = [&](std::int64_t current) {
        return seeker.findSeekPointAndSegments(SeekQuery{decoding, opts, 0, current, 480'000, 16'000, 0, 0, nullptr});
    };

    // A seek that does not pass the current 960'000 is replaced by 960'000 plus the 480'000 passed
    // in the query, which gives 1'440'000. A seek of 960'001 is kept as it is.
    for (std::int64_t answer : {std::int64_t{960'000}, std::int64_t{960'001}, std::int64_t{0}}) {
        inner->answer = answer;
        EXPECT_EQ(ask(960'000).seek, answer > 960'000 ? answer : 1'440'000) << answer;
    }
    inner->answer = 960'000;
    const auto answered = ask(960'000);
    ASSERT_EQ(answered.segments.size(), 1u);
    EXPECT_EQ(answered.segments[0].seek, 7) << "segments are passed on as the wrapped seeker gave them";
    // Word timestamps go straight to the wrapped seeker.
    seeker.addWordTimestamps({}, opts);
    EXPECT_EQ(inner->wordCalls, 1);
}

TEST(SibiloRecognitionTest, EngineWrapsTheSeekerAndBuildsTheFirstDecodeOptions) {
    auto pipeline = std::make_shared<ScriptedPipeline>();
    pipeline->tokenContext = 100;
    std::string folderSeen;
    // The factory records the folder it is given and returns the scripted pipeline, so the test
    // can see what `load` passes on.
    SibiloEngine engine([&](const std::string& folder, const std::filesystem::path&) {
        folderSeen = folder;
        return pipeline;
    });
    EXPECT_FALSE(engine.loaded());
    // Recognition before `load` fails with `modelUnavailable`.
    EXPECT_EQ(test::codeOf([&] { engine.recognizeWhisper({}, {}, std::make_shared<Cancellation>()); }),
              EngineError::modelUnavailable);

    engine.load("/models/sibilo", "/bundle/Tokenizer");
    EXPECT_EQ(folderSeen, "/models/sibilo");
    EXPECT_TRUE(engine.loaded());
    // `load` replaces the pipeline's seeker with a `ProgressingSegmentSeeker` wrapper.
    EXPECT_NE(std::dynamic_pointer_cast<ProgressingSegmentSeeker>(pipeline->seeker), nullptr);
    // With no window reported by the pipeline the engine uses 480'000, and it follows the pipeline
    // as soon as a window is reported.
    EXPECT_EQ(engine.windowSamples(), 480'000u);
    pipeline->windowSamples = 320'000;
    EXPECT_EQ(engine.windowSamples(), 320'000u);
    EXPECT_EQ(engine.tokenizer(), pipeline->scriptedTokenizer);

    pipeline->answer(ScriptedPipeline::result({{0, " Hallo"}}, -0.05f));
    SibiloDecodeRequest request;
    request.language = "de";
    request.promptTokens = std::vector<std::int32_t>{5, 6};
    const auto recognition = engine.recognizeWhisper(indexed(1000), request, std::make_shared<Cancellation>());
    EXPECT_EQ(recognition.result.text, "Hallo");
    ASSERT_EQ(pipeline->transcribeCalls.size(), 1u);
    const auto& used = pipeline->transcribeCalls[0].options;
    EXPECT_EQ(used.language, "de");
    EXPECT_FALSE(used.detectLanguage);
    EXPECT_EQ(used.promptTokens, (std::vector<std::int32_t>{5, 6}));
    // 1000 samples fit in one window, so no chunking is requested.
    EXPECT_EQ(used.chunkingStrategy, ChunkingStrategy::none);
    // The expected 100 equals the `tokenContext` set on the pipeline at the start of this test.
    EXPECT_EQ(used.sampleLength, 100);

    engine.unload();
    EXPECT_FALSE(engine.loaded());
    // `unload` unloads the pipeline once and drops the tokenizer.
    EXPECT_EQ(pipeline->unloads, 1);
    EXPECT_EQ(engine.tokenizer(), nullptr);

    SibiloEngine failing([](const std::string&, const std::filesystem::path&) -> std::shared_ptr<WhisperPipeline> {
        throw WhisperPipelineError("no model file");
    });
    // A throwing factory lets its error escape `load` and leaves the engine unloaded.
    EXPECT_THROW(failing.load("/x", "/y"), WhisperPipelineError);
    EXPECT_FALSE(failing.loaded());
}

TEST(SibiloRecognitionTest, EnginePadsAndChunksOnlyRecordingsLongerThanOneWindow) {
    auto pipeline = std::make_shared<ScriptedPipeline>();
    pipeline->multilingual = false;
    SibiloEngine engine([&](const std::string&, const std::filesystem::path&) { return pipeline; });
    engine.load("/models/sibilo", "/bundle/Tokenizer");
    struct Case {
        std::size_t samples;
        std::optional<std::int64_t> reportedWindow;
        std::size_t decoded;
        ChunkingStrategy chunking;
    };
    // A recording longer than the window is padded with 16'000 silent samples and chunked by voice
    // activity: 480'001 becomes 496'001 and 2'000 becomes 18'000. A recording of one window or
    // less is sent unchanged.
    const std::vector<Case> cases = {
        {480'000, std::nullopt, 480'000, ChunkingStrategy::none},
        {480'001, std::nullopt, 496'001, ChunkingStrategy::voiceActivity},
        {1'600, 480'000, 1'600, ChunkingStrategy::none},
        {1'000, 0, 1'000, ChunkingStrategy::none},  // no usable window: the default
        {2'000, 1'000, 18'000, ChunkingStrategy::voiceActivity},
    };
    for (const Case& c : cases) {
        pipeline->windowSamples = c.reportedWindow;
        // This mirrors the engine's fallback: a missing window, or one of 0 or less, means
        // 480'000.
        const std::int64_t window = c.reportedWindow.value_or(0) > 0 ? *c.reportedWindow : 480'000;
        // One result per voice chunk, as the pipeline's own chunker gives them.
        pipeline->transcribeSteps.push_back([window](std::span<const float> samples, const DecodingOptions& options,
                                                     auto&) {
            std::size_t chunks = 1;
            if (options.chunkingStrategy == ChunkingStrategy::voiceActivity)
                chunks =
                    VoiceChunker(WhisperChunking::windowPadding, nullptr).chunkAll(samples, window, options).size();
            return std::vector<TranscriptionResult>(chunks, ScriptedPipeline::result({{0, " Wort"}}, -0.05f).front());
        });
        const auto recognition =
            engine.recognizeWhisper(indexed(c.samples), SibiloDecodeRequest{}, std::make_shared<Cancellation>());
        EXPECT_FALSE(recognition.result.text.empty()) << c.samples;
        const auto& call = pipeline->transcribeCalls.back();
        ASSERT_EQ(call.samples.size(), c.decoded) << c.samples;
        EXPECT_EQ(call.options.chunkingStrategy, c.chunking) << c.samples;
        // The last recorded sample must still sit at its original index after any padding.
        EXPECT_EQ(call.samples[c.samples - 1], static_cast<float>(c.samples - 1)) << "the recording itself is kept";
        if (c.decoded > c.samples) {
            EXPECT_EQ(call.samples.back(), 0.0f) << "the tail is silence";
        }
    }
}

TEST(SibiloRecognitionTest, EngineNormalisesTheLanguage) {
    auto pipeline = std::make_shared<ScriptedPipeline>();
    pipeline->multilingual = false;
    SibiloEngine engine([&](const std::string&, const std::filesystem::path&) { return pipeline; });
    engine.load("/models/sibilo", "/bundle/Tokenizer");
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt}, {"", std::nullopt}, {"auto", std::nullopt}, {"Auto", "Auto"}, {"de", "de"}};
    for (const auto& [given, expected] : cases) {
        pipeline->answer(ScriptedPipeline::result({{0, " Hallo"}}, -0.05f));
        SibiloDecodeRequest request;
        request.language = given;
        engine.recognizeWhisper(indexed(1'600), request, std::make_shared<Cancellation>());
        const auto& used = pipeline->transcribeCalls.back().options;
        EXPECT_EQ(used.language, expected) << given.value_or("(none)");
        // Detection is requested exactly when no language is passed on.
        EXPECT_EQ(used.detectLanguage, !expected.has_value()) << given.value_or("(none)");
    }
}
