/*
 * Checks Sibilo as seen through `EngineRegistry`: prompt suspicion written to a policy file,
 * padding and chunking of long recordings, empty transcripts reported as `noSpeech`, and a full
 * load, transcribe and unload cycle on a generated model file. `ScriptedRegistry` builds the
 * registry over a temporary folder. It wires a `SibiloEngine` whose factory returns the scripted
 * pipeline, plus unavailable voice-activity and Parakeet components. Each test loads Sibilo before
 * transcribing.
 */
#include "EngineErrorCode.h"
#include "Norvel2Engine/EngineComponents.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "Norvel2Engine/Sibilo/SibiloEngine.h"
#include "Norvel2Engine/Sibilo/VoiceChunker.h"
#include "Norvel2Engine/Sibilo/WhisperChunking.h"
#include "Norvel2Engine/Sibilo/WhisperCppPipeline.h"
#include "Norvel2Engine/Sibilo/WhisperPass.h"
#include "SibiloScriptedPipeline.h"
#include "TemporaryFolder.h"
#include "TestModels/WhisperTestModel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace norvel2;
using test::ScriptedPipeline;
namespace fs = std::filesystem;

namespace {

// A registry whose Sibilo side runs on a scripted pipeline; the resource bundle is the one the
// build copies into its resources folder.
struct ScriptedRegistry {
    test::TemporaryFolder folder;
    std::shared_ptr<ScriptedPipeline> pipeline = std::make_shared<ScriptedPipeline>();
    std::unique_ptr<EngineRegistry> registry;

    ScriptedRegistry() {
        // Every vocabulary encoding contains a special token between 11 and 12, which lets a test
        // see that special tokens are dropped from the prompt.
        pipeline->scriptedTokenizer->encoder = [](const std::string&) {
            return std::vector<std::int32_t>{11, test::ScriptedTokenizer::special, 12};
        };
        EngineComponents components;
        components.sibilo = std::make_shared<SibiloEngine>(
            [pipeline = pipeline](const std::string&, const fs::path&) { return pipeline; });
        components.voiceActivity = makeUnavailableVoiceActivity();
        components.parakeet = makeUnavailableParakeet();
        registry = std::make_unique<EngineRegistry>(folder.path(), components);
    }

    EngineResult transcribe(std::vector<float> samples, std::vector<std::string> vocabulary = {}) {
        // Every transcription fixes the language to "de", so the scripted pipeline receives no
        // detection calls from here.
        return registry->transcribe(samples, std::string("de"), vocabulary, false, std::make_shared<Cancellation>());
    }
};

}  // namespace

TEST(SibiloRegistryTest, PromptSuspicionReachesThePolicyFile) {
    ScriptedRegistry r;
    const std::string model = (r.folder.path() / "sibilo-model").string();
    r.registry->load(EngineKind::sibilo, model);
    const fs::path policy = r.folder.path() / "sibilo-prompt-policy.json";

    // The prompted decode is unsure and the plain one is better: the prompt is suspected.
    const auto suspicious = [&] {
        // The prompted decode comes first and is unsure at -0.7. The unprompted decode that
        // follows is much better at -0.05.
        r.pipeline->answer(ScriptedPipeline::result({{0, " mit Prompt"}}, -0.7f));
        r.pipeline->answer(ScriptedPipeline::result({{0, " ohne Prompt"}}, -0.05f));
        return r.transcribe(std::vector<float>(16'000, 0.1f), {"Anna", "Zürich"});
    };

    // The registry returns the better unprompted text.
    EXPECT_EQ(suspicious().text, "ohne Prompt");
    ASSERT_EQ(r.pipeline->transcribeCalls.size(), 2u);
    EXPECT_EQ(r.pipeline->transcribeCalls[0].options.promptTokens, (std::vector<std::int32_t>{11, 12}));
    // A single suspicion is not enough to record anything.
    EXPECT_FALSE(fs::exists(policy)) << "the first suspicion writes nothing";

    EXPECT_EQ(suspicious().text, "ohne Prompt");
    ASSERT_TRUE(fs::exists(policy));
    // The second suspicion writes the policy file, and the file names the model folder.
    EXPECT_NE(test::TemporaryFolder::read(policy).find("sibilo-model"), std::string::npos);

    // From now on this model gets no prompt.
    r.pipeline->transcribeCalls.clear();
    r.pipeline->answer(ScriptedPipeline::result({{0, " weiter"}}, -0.7f));
    // After that, one decode without prompt tokens is accepted even at -0.7.
    EXPECT_EQ(r.transcribe(std::vector<float>(16'000, 0.1f), {"Anna"}).text, "weiter");
    ASSERT_EQ(r.pipeline->transcribeCalls.size(), 1u);
    EXPECT_FALSE(r.pipeline->transcribeCalls[0].options.promptTokens);
}

TEST(SibiloRegistryTest, LongRecordingsArePaddedAndChunked) {
    ScriptedRegistry r;
    r.registry->load(EngineKind::sibilo, (r.folder.path() / "m").string());
    // Answers one result per voice chunk, as the pipeline's own chunker would.
    const auto perChunk = [](std::span<const float> samples, const DecodingOptions& options, auto&) {
        std::size_t chunks = 1;
        if (options.chunkingStrategy == ChunkingStrategy::voiceActivity) {
            // The expected chunk count uses the registry's default window of 480'000.
            chunks = VoiceChunker(WhisperChunking::windowPadding, nullptr).chunkAll(samples, 480'000, options).size();
        }
        return std::vector<TranscriptionResult>(chunks, ScriptedPipeline::result({{0, " Wort"}}).front());
    };

    r.pipeline->transcribeSteps.push_back(perChunk);
    r.transcribe(std::vector<float>(480'000, 0.1f));
    r.pipeline->transcribeSteps.push_back(perChunk);
    r.transcribe(std::vector<float>(480'001, 0.1f));

    ASSERT_EQ(r.pipeline->transcribeCalls.size(), 2u);
    const auto& exact = r.pipeline->transcribeCalls[0];
    EXPECT_EQ(exact.samples.size(), 480'000u);
    EXPECT_EQ(exact.options.chunkingStrategy, ChunkingStrategy::none);
    const auto& longer = r.pipeline->transcribeCalls[1];
    ASSERT_EQ(longer.samples.size(), 496'001u);
    // Index 480'000 is the last recorded sample and keeps its 0.1. Only the samples after it are
    // silent padding.
    EXPECT_EQ(longer.samples[480'000], 0.1f);
    EXPECT_EQ(longer.samples.back(), 0.0f);
    EXPECT_EQ(longer.options.chunkingStrategy, ChunkingStrategy::voiceActivity);

    // A pipeline that drops a chunk fails the transcription.
    r.pipeline->reportedChunks = 3;
    r.pipeline->answer(ScriptedPipeline::result({{0, " Wort"}}));
    EXPECT_EQ(test::codeOf([&] { r.transcribe(std::vector<float>(1'200'000, 0.1f)); }), EngineError::inferenceFailed);
}

TEST(SibiloRegistryTest, EmptyTranscriptIsNoSpeech) {
    ScriptedRegistry r;
    r.registry->load(EngineKind::sibilo, (r.folder.path() / "m").string());
    // The first decode yields only a blank-audio tag and the retry yields an empty string, so both
    // count as empty.
    r.pipeline->answer(ScriptedPipeline::result({{0, "[BLANK_AUDIO]"}}));
    r.pipeline->answer(ScriptedPipeline::result({{0, ""}}));
    EXPECT_EQ(test::codeOf([&] { r.transcribe(std::vector<float>(16'000, 0.1f)); }), EngineError::noSpeech);
    EXPECT_EQ(r.pipeline->transcribeCalls.size(), 2u) << "one greedy retry before giving up";
    EXPECT_TRUE(r.pipeline->detectCalls.empty()) << "the language was given";
}

TEST(SibiloRegistryModelTest, DefaultComponentsLoadTranscribeAndUnloadAGeneratedModel) {
    test::TemporaryFolder folder;
    const fs::path model = folder.path() / "sibilo";
    fs::create_directories(model);
    WhisperModelOptions options;
    options.behaviour = WhisperBehaviour::silent;
    // The generated model behaves silently, so any transcription of it is expected to find no
    // speech.
    writeWhisperModel(model / WhisperCppPipeline::modelFileName, options);

    // The default resource lookup finds the bundle the build placed in its resources folder.
    EngineRegistry registry(folder.path(), makeDefaultEngineComponents(folder.path()));
    registry.load(EngineKind::sibilo, model.string());
    EXPECT_EQ(registry.kind(), EngineKind::sibilo);
    // The model key is the folder string given to `load`.
    EXPECT_EQ(registry.modelKey(), model.string());

    EXPECT_EQ(test::codeOf([&] {
                  registry.transcribe(std::vector<float>(32'000, 0.2f), std::nullopt, {"Anna"}, false,
                                      std::make_shared<Cancellation>());
              }),
              EngineError::noSpeech);

    registry.unload();
    // After `unload` transcription fails with `modelUnavailable` rather than `noSpeech`.
    EXPECT_EQ(test::codeOf([&] {
                  registry.transcribe(std::vector<float>(16'000, 0.2f), std::nullopt, {}, false,
                                      std::make_shared<Cancellation>());
              }),
              EngineError::modelUnavailable);

    // A folder without the model file fails the load and leaves nothing loaded.
    EXPECT_ANY_THROW(registry.load(EngineKind::sibilo, (folder.path() / "empty").string()));
    // A failed load clears the model key as well.
    EXPECT_TRUE(registry.modelKey().empty());
}
