/*
 * Tests the Whisper recognition fallback chain. It checks the defaults of the first decode, the
 * greedy retry options, and the sample counts where chunking and padding start. It checks how
 * WhisperRecognition::run chooses among a prompted decode, an unprompted second decode and a
 * greedy retry, using confidence, emptiness, detected language and compression ratio. It also
 * covers the generic WhisperFallback retry helpers. ScriptedDecode replays fixed outcomes and
 * records each decode's options, so tests can assert both how many decodes ran and with what
 * options.
 */
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Sibilo/WhisperChunking.h"
#include "Norvel2Engine/Sibilo/WhisperFallback.h"
#include "Norvel2Engine/Sibilo/WhisperRecognition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace norvel2;
using Decoded = WhisperRecognition::Decoded;

namespace {

// The default ratio of 1.0 sits below the 2.4 threshold, so only the compression test trips the
// ratio check.
Decoded decoded(std::string text, std::optional<float> confidence = std::nullopt, float ratio = 1.0f) {
    Decoded d;
    d.result.text = std::move(text);
    d.result.confidence = confidence;
    d.compressionRatio = ratio;
    return d;
}

DecodingOptions prompted() {
    // Open language plus three prompt tokens, so run begins with a prompted decode.
    DecodingOptions options = DecodingOptions::recognition(std::nullopt, 224);
    options.promptTokens = std::vector<std::int32_t>{1, 2, 3};
    return options;
}

// Answers the scripted outcomes in order and records the options of every decode.
struct ScriptedDecode {
    explicit ScriptedDecode(std::vector<Decoded> scripted) : outcomes(std::move(scripted)) {}
    std::vector<Decoded> outcomes;
    std::vector<DecodingOptions> calls;

    // Records the call before checking it, so an extra decode shows up in calls and throws
    // logic_error instead of reading past the outcomes.
    Decoded operator()(const DecodingOptions& options) {
        calls.push_back(options);
        if (calls.size() > outcomes.size()) throw std::logic_error("unscripted decode");
        return outcomes[calls.size() - 1];
    }
    // Captures this, so the ScriptedDecode must outlive every use of the callback.
    WhisperRecognition::Decode callback() {
        return [this](const DecodingOptions& options) { return (*this)(options); };
    }
};

WhisperFallback::LanguageDetection noDetection() {
    // A detector that never answers with a language.
    return [] { return std::optional<DetectedLanguage>(); };
}

}  // namespace

// The search the first decode asks of whisper.cpp: temperature 0, retried by whisper.cpp up to five
// times in steps of 0.2, best of five, with its log-probability (-1) and no-speech (0.6) checks;
// transcribing, neither suppressing blanks nor timing words. What these do happens inside
// whisper.cpp's decoder, which generated weights cannot show, so they are held here to make a change
// deliberate. (Language, sample length, prompt and chunking are shown by the behaviour tests; the
// compression-ratio threshold by CompressionRatioGuardsTheRetriedValue.)
TEST(SibiloFallbackTest, TheFirstDecodeAsksWhisperCppForTheTunedSearch) {
    const auto options = DecodingOptions::recognition(std::string("auto"), 224);
    EXPECT_EQ(options.task, DecodingTask::transcribe);
    EXPECT_EQ(options.temperature, 0.0f);
    EXPECT_FLOAT_EQ(options.temperatureIncrementOnFallback, 0.2f);
    EXPECT_EQ(options.temperatureFallbackCount, 5);
    EXPECT_EQ(options.topK, 5);
    EXPECT_FALSE(options.wordTimestamps);
    EXPECT_FALSE(options.suppressBlank);
    EXPECT_FLOAT_EQ(*options.logProbThreshold, -1.0f);
    EXPECT_FLOAT_EQ(*options.noSpeechThreshold, 0.6f);
}

TEST(SibiloFallbackTest, AnOpenLanguageIsDetectedForTheRetry) {
    for (const std::optional<std::string>& given : {std::optional<std::string>(), std::optional<std::string>("auto")}) {
        // The first decode comes back empty, so the retry runs after a language check.
        ScriptedDecode decode({decoded(""), decoded("erkannt", 0.8f)});
        int detections = 0;
        const auto outcome = WhisperRecognition::run(
            DecodingOptions::recognition(given, 224),
            [&] {
                ++detections;
                return std::optional<DetectedLanguage>(DetectedLanguage{"fr", 0.9f});
            },
            decode.callback());
        ASSERT_EQ(decode.calls.size(), 2u);
        // "auto" reaches the first decode as no language at all.
        EXPECT_FALSE(decode.calls[0].language);
        EXPECT_EQ(detections, 1);
        EXPECT_EQ(decode.calls[1].language, "fr");
        EXPECT_EQ(outcome.decoded.result.text, "erkannt");
    }
}

// The greedy retry: no temperature fallback, no first-token threshold, no prompt; the rest stays.
TEST(SibiloFallbackTest, TheGreedyRetryDropsFallbackThresholdAndPrompt) {
    const auto greedy = WhisperFallback::greedy(prompted());
    EXPECT_EQ(greedy.temperature, 0.0f);
    EXPECT_EQ(greedy.temperatureFallbackCount, 0);
    EXPECT_FALSE(greedy.firstTokenLogProbThreshold);
    EXPECT_FALSE(greedy.promptTokens);
    EXPECT_EQ(greedy.compressionRatioThreshold, prompted().compressionRatioThreshold);
    // The greedy retry keeps the compression threshold and asks for language detection.
    EXPECT_TRUE(greedy.detectLanguage);
}

TEST(SibiloFallbackTest, ChunkingBoundaries) {
    // 480000 samples is the limit: exactly that many decode whole, and one more switches to
    // voice-activity chunking.
    EXPECT_EQ(WhisperChunking::options({}, 480'000, 480'000).chunkingStrategy, ChunkingStrategy::none);
    EXPECT_EQ(WhisperChunking::options({}, 480'001, 480'000).chunkingStrategy, ChunkingStrategy::voiceActivity);

    EXPECT_EQ(WhisperChunking::audio(std::vector<float>(480'000, 0.5f), 480'000).size(), 480'000u);
    // Longer audio keeps its samples and gains zeros: 496001 − 480001 = 16000 padding samples.
    const auto padded = WhisperChunking::audio(std::vector<float>(480'001, 0.5f), 480'000);
    ASSERT_EQ(padded.size(), 496'001u);
    EXPECT_EQ(padded[480'000], 0.5f);
    for (std::size_t i = 480'001; i < padded.size(); ++i) ASSERT_EQ(padded[i], 0.0f);

    EXPECT_THROW(
        {
            try {
                // A first argument below the second throws inferenceFailed, while equal or greater
                // passes.
                WhisperChunking::requireEveryChunk(2, 3);
            } catch (const EngineError& error) {
                EXPECT_EQ(error.code(), EngineError::inferenceFailed);
                throw;
            }
        },
        EngineError);
    EXPECT_NO_THROW(WhisperChunking::requireEveryChunk(3, 3));
    EXPECT_NO_THROW(WhisperChunking::requireEveryChunk(4, 3));
}

TEST(SibiloFallbackTest, ConfidentPromptedDecodeIsKept) {
    // 0.9, 0.75 and no confidence all count as confident here, so one decode suffices and nothing
    // is suspected.
    for (std::optional<float> confidence :
         {std::optional<float>(0.9f), std::optional<float>(0.75f), std::optional<float>()}) {
        ScriptedDecode decode({decoded("Hallo", confidence)});
        const auto outcome = WhisperRecognition::run(prompted(), noDetection(), decode.callback());
        EXPECT_EQ(decode.calls.size(), 1u);
        EXPECT_EQ(outcome.decoded.result.text, "Hallo");
        EXPECT_FALSE(outcome.suspected);
    }
}

TEST(SibiloFallbackTest, DoubtfulPromptedDecodeIsJudgedAgainstAnUnpromptedOne) {
    struct Case {
        Decoded first;
        Decoded second;
        std::string text;
        bool suspected;
    };
    // The second decode wins only when it is not empty and is either strictly more confident (0.6
    // over 0.5) or follows an empty first one, even at 0.1 or with no confidence. suspected is
    // true exactly when it wins.
    const std::vector<Case> cases = {
        {decoded("prompted", 0.5f), decoded("plain", 0.6f), "plain", true},
        {decoded("prompted", 0.5f), decoded("plain", 0.5f), "prompted", false},
        {decoded("prompted", 0.5f), decoded("plain", 0.4f), "prompted", false},
        {decoded("prompted", 0.5f), decoded("", 0.9f), "prompted", false},
        {decoded("prompted", 0.5f), decoded("plain"), "prompted", false},
        {decoded(""), decoded("plain", 0.1f), "plain", true},
        {decoded("", 0.9f), decoded("plain"), "plain", true},
    };
    for (const auto& c : cases) {
        ScriptedDecode decode({c.first, c.second});
        const auto outcome = WhisperRecognition::run(prompted(), noDetection(), decode.callback());
        ASSERT_EQ(decode.calls.size(), 2u);
        EXPECT_TRUE(decode.calls[0].promptTokens);
        EXPECT_FALSE(decode.calls[1].promptTokens);
        // The unprompted second decode keeps the temperature fallback, unlike the greedy retry.
        EXPECT_EQ(decode.calls[1].temperatureFallbackCount, 5) << "the second decode keeps the other options";
        EXPECT_EQ(outcome.decoded.result.text, c.text);
        EXPECT_EQ(outcome.suspected, c.suspected);
    }
}

// With no prompt there is nothing to compare against, so an empty decode goes straight to greedy
// and keeps the given "de".
TEST(SibiloFallbackTest, EmptyUnpromptedDecodeGoesStraightToTheGreedyRetry) {
    DecodingOptions options = DecodingOptions::recognition(std::string("de"), 224);
    ScriptedDecode decode({decoded(""), decoded("nochmal", 0.8f)});
    int detections = 0;
    const auto outcome = WhisperRecognition::run(
        options,
        [&] {
            ++detections;
            return std::optional<DetectedLanguage>();
        },
        decode.callback());
    ASSERT_EQ(decode.calls.size(), 2u);
    EXPECT_EQ(decode.calls[1].temperatureFallbackCount, 0);
    EXPECT_EQ(decode.calls[1].language, "de");
    EXPECT_EQ(detections, 0) << "a known language is not detected";
    EXPECT_EQ(outcome.decoded.result.text, "nochmal");
    EXPECT_FALSE(outcome.suspected);
}

TEST(SibiloFallbackTest, EmptyPromptedResultsFallBackToGreedy) {
    // Both prompted attempts come back empty: the greedy retry decodes once more, unprompted.
    ScriptedDecode decode({decoded(""), decoded(""), decoded("endlich", 0.7f)});
    const auto outcome = WhisperRecognition::run(prompted(), noDetection(), decode.callback());
    ASSERT_EQ(decode.calls.size(), 3u);
    EXPECT_FALSE(decode.calls[2].promptTokens);
    EXPECT_EQ(outcome.decoded.result.text, "endlich");
    EXPECT_FALSE(outcome.suspected);
}

TEST(SibiloFallbackTest, LanguageProbabilityGatesTheRetry) {
    struct Case {
        float probability;
        bool retried;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The retry needs a probability of at least 0.2. 0.19 and NaN both fail, so the empty first
    // decode stands after a single call.
    for (const auto& c : std::vector<Case>{{0.19f, false}, {0.2f, true}, {0.9f, true}, {nan, false}}) {
        ScriptedDecode decode({decoded(""), decoded("erkannt", 0.8f)});
        const auto outcome = WhisperRecognition::run(
            DecodingOptions::recognition(std::nullopt, 224),
            [&] {
                return std::optional<DetectedLanguage>(DetectedLanguage{"fr", c.probability});
            },
            decode.callback());
        EXPECT_EQ(decode.calls.size(), c.retried ? 2u : 1u) << c.probability;
        EXPECT_EQ(outcome.decoded.result.text, c.retried ? "erkannt" : "");
        if (c.retried) {
            EXPECT_EQ(decode.calls[1].language, "fr");
            // The detected language is fixed for the retry, so the decoder does not detect again.
            EXPECT_FALSE(decode.calls[1].detectLanguage);
        }
    }

    // No answer from the detector: the retry runs with the language still open.
    ScriptedDecode decode({decoded(""), decoded("offen")});
    WhisperRecognition::run(DecodingOptions::recognition(std::nullopt, 224), noDetection(), decode.callback());
    ASSERT_EQ(decode.calls.size(), 2u);
    EXPECT_FALSE(decode.calls[1].language);
    EXPECT_TRUE(decode.calls[1].detectLanguage);
}

TEST(SibiloFallbackTest, CompressionRatioGuardsTheRetriedValue) {
    struct Case {
        bool threshold;  // the first decode's own (2.4), or none
        float ratio;
        bool accepted;
    };
    // A ratio of 2.5 over 2.4 rejects the retried text and keeps the empty one; exactly 2.4
    // passes, and with no threshold even 9.0 passes.
    for (const auto& c : std::vector<Case>{{true, 2.5f, false}, {true, 2.4f, true}, {false, 9.0f, true}}) {
        DecodingOptions options = DecodingOptions::recognition(std::string("de"), 224);
        if (!c.threshold) options.compressionRatioThreshold.reset();
        ScriptedDecode decode({decoded(""), decoded("loop loop loop", 0.9f, c.ratio)});
        const auto outcome = WhisperRecognition::run(options, noDetection(), decode.callback());
        EXPECT_EQ(outcome.decoded.result.text, c.accepted ? "loop loop loop" : "") << c.ratio;
    }
}

TEST(SibiloFallbackTest, RetryErrorsKeepTheValueButCancellationEndsIt) {
    // Emptiness decides whether a value needs a retry, and the ratio is always 1.0, so only
    // emptiness matters in these checks.
    const WhisperFallback::Check<std::string> check{[](const std::string& s) { return s.empty(); },
                                                    [](const std::string&) { return 1.0f; }};
    const DecodingOptions options = DecodingOptions::recognition(std::nullopt, 224);
    const auto fail = [](const DecodingOptions&) -> std::string { throw std::runtime_error("decoder broke"); };
    const auto ok = [](const DecodingOptions&) { return std::string("text"); };

    // A failing detector ends the retry quietly, and the original empty value comes back.
    EXPECT_EQ(WhisperFallback::retry<std::string>(
                  "", options, check, []() -> std::optional<DetectedLanguage> { throw std::runtime_error("x"); }, ok),
              "");
    EXPECT_EQ(WhisperFallback::retry<std::string>("", options, check, noDetection(), fail), "");
    // CancellationError from either the detector or the decode is rethrown instead of swallowed.
    EXPECT_THROW(WhisperFallback::retry<std::string>(
                     "", options, check, []() -> std::optional<DetectedLanguage> { throw CancellationError(); }, ok),
                 CancellationError);
    EXPECT_THROW(
        WhisperFallback::retry<std::string>("", options, check, noDetection(),
                                            [](const DecodingOptions&) -> std::string { throw CancellationError(); }),
        CancellationError);
    // A non-empty value is never retried.
    EXPECT_EQ(WhisperFallback::retry<std::string>("da", options, check, noDetection(), fail), "da");
    // transcribe runs first, then retries.
    int runs = 0;
    // transcribe decodes once with the given options; the first result is empty, so the retry's
    // "zweiter" is returned.
    EXPECT_EQ(WhisperFallback::transcribe<std::string>(
                  options, check, noDetection(),
                  [&](const DecodingOptions&) { return std::string(runs++ == 0 ? "" : "zweiter"); }),
              "zweiter");
}

TEST(SibiloFallbackTest, EmptyWindowsAreRetriedOneByOne) {
    const WhisperFallback::Check<std::string> check{[](const std::string& s) { return s.empty(); },
                                                    [](const std::string&) { return 1.0f; }};
    const DecodingOptions options = DecodingOptions::recognition(std::string("de"), 224);
    std::vector<std::string> retried;
    const auto detect = [](const std::string&) { return std::optional<DetectedLanguage>(); };
    // Each retried window must get greedy options, with no temperature fallback.
    const auto run = [&](const std::string& window, const DecodingOptions& given) {
        EXPECT_EQ(given.temperatureFallbackCount, 0);
        retried.push_back(window);
        return std::string("neu");
    };

    // Only the empty middle window is decoded again, and the neighbours stay as they were.
    EXPECT_EQ(WhisperFallback::retryEmptyWindows<std::string>({"a", "", "c"}, options, check, detect, run),
              (std::vector<std::string>{"a", "neu", "c"}));
    EXPECT_EQ(retried.size(), 1u);

    retried.clear();
    // No result, and no retry run, when every window is empty, none are given, or none are empty.
    EXPECT_FALSE(WhisperFallback::retryEmptyWindows<std::string>({"", "", ""}, options, check, detect, run));
    EXPECT_FALSE(WhisperFallback::retryEmptyWindows<std::string>({}, options, check, detect, run));
    EXPECT_FALSE(WhisperFallback::retryEmptyWindows<std::string>({"a", "b"}, options, check, detect, run));
    EXPECT_TRUE(retried.empty());

    // A retry that stays empty changes nothing.
    EXPECT_FALSE(WhisperFallback::retryEmptyWindows<std::string>(
        {"a", ""}, options, check, detect, [](const std::string&, const DecodingOptions&) { return std::string(); }));
}
