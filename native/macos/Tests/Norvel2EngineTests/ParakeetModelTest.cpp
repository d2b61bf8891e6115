/*
 * Runs the real ParakeetTransducerRecognizer and ParakeetEngine against generated test weights
 * from writeParakeetModel, with no scripted doubles. makeParakeetFolder lays down the five entries
 * the engine checks plus the weights file, and noise supplies repeatable audio. The tests then
 * decode directly through the recogniser, load through a bare engine, or go through EngineRegistry
 * from end to end. SignallingRecognizer wraps the real recogniser only to count decodes, so the
 * cancellation test knows when its long decode has begun.
 */
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Parakeet/ParakeetEngine.h"
#include "Norvel2Engine/Parakeet/ParakeetTransducerRecognizer.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "ParakeetTestSupport.h"
#include "StandardErrorCapture.h"
#include "TestModels/ParakeetTestModel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <future>

namespace norvel2 {
namespace {

namespace fs = std::filesystem;

// A Parakeet model folder: the five entries the engine checks and the generated weights.
void makeParakeetFolder(const fs::path& folder, ParakeetBehaviour behaviour) {
    ParakeetModelOptions options;
    options.behaviour = behaviour;
    options.audioContext = 400;  // longer recordings take the library's dynamic encoder graph
    const auto vocabulary = parakeetTestVocabulary(options.vocabularySize);
    nlohmann::json tokens = nlohmann::json::object();
    // Writes the generated vocabulary as a JSON object keyed by decimal index (index 0 becomes
    // "0"), the same format tokens parses.
    for (std::size_t i = 0; i < vocabulary.size(); ++i) tokens[std::to_string(i)] = vocabulary[i];
    test::makeModelEntries(folder, tokens.dump());
    // The weights go into the same folder under the recogniser's file name, next to the vocabulary
    // that makeModelEntries wrote.
    writeParakeetModel(folder / ParakeetTransducerRecognizer::weightsFileName, options);
}

// The audio is two sine waves with amplitudes 0.3 and 0.1, so samples stay within ±0.4 and the
// same count always yields the same samples; the repeatability check relies on this.
std::vector<float> noise(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = 0.3f * std::sin(0.05f * float(i)) + 0.1f * std::sin(0.31f * float(i));
    return samples;
}

// Only folder is set, and that is all loadModels gets in these tests.
ParakeetModelSet modelSetFor(const fs::path& folder) {
    ParakeetModelSet models;
    models.folder = folder;
    return models;
}

TEST(ParakeetModelTest, RecogniserDecodesWithAFreshStateEachTime) {
    test::TemporaryFolder folder;
    makeParakeetFolder(folder.path(), ParakeetBehaviour::repeatsToken);
    ParakeetTransducerRecognizer recognizer;
    recognizer.loadModels(modelSetFor(folder.path()));
    // The generated model has one decoder layer, and a state for any other layer count is rejected
    // with TransducerError.
    EXPECT_EQ(recognizer.decoderLayerCount(), 1);
    EXPECT_THROW(recognizer.makeDecoderState(2), TransducerError);

    const auto decode = [&](const std::vector<float>& samples) {
        // Each decode takes a new state sized to the model's own layer count.
        auto state = recognizer.makeDecoderState(recognizer.decoderLayerCount());
        return recognizer.transcribe(samples, *state, LanguageHint::english, {});
    };
    const auto first = decode(noise(32000));
    ASSERT_FALSE(first.text.empty());
    ASSERT_TRUE(first.tokenTimings);
    ASSERT_FALSE(first.tokenTimings->empty());
    EXPECT_GE(first.confidence, 0.0f);
    EXPECT_LE(first.confidence, 1.0f);
    // Start times must never decrease and must stay within the two seconds of input, which is
    // 32000 samples at 16 kHz.
    double previousStart = 0;
    for (const auto& timing : *first.tokenTimings) {
        EXPECT_GE(timing.startTime, previousStart);
        EXPECT_LE(timing.startTime, timing.endTime);
        EXPECT_LE(timing.startTime, 2.0);
        EXPECT_GE(timing.confidence, 0.0f);
        EXPECT_LE(timing.confidence, 1.0f);
        previousStart = timing.startTime;
    }
    // Another recording in between leaves nothing behind: the same input decodes the same.
    decode(noise(8000));
    const auto again = decode(noise(32000));
    EXPECT_EQ(again.text, first.text);
    EXPECT_EQ(again.confidence, first.confidence);

    std::stop_source stop;
    // A stop requested before decoding begins makes transcribe throw TransducerError at the
    // recogniser level.
    stop.request_stop();
    auto state = recognizer.makeDecoderState(1);
    EXPECT_THROW(recognizer.transcribe(noise(16000), *state, std::nullopt, stop.get_token()), TransducerError);

    // After cleanup a state can no longer be made, even for the correct layer count of one.
    recognizer.cleanup();
    EXPECT_THROW(recognizer.makeDecoderState(1), TransducerError);
}

TEST(ParakeetModelTest, MissingOrDamagedWeightsFailTheLoad) {
    test::TemporaryFolder folder;
    // With default dependencies the engine uses the real recogniser. The folder passes the entry
    // check, but the weights file is first missing and then not a model; both loads throw
    // TransducerError, and the engine is never marked loaded.
    ParakeetEngine engine;
    test::makeModelEntries(folder.path());
    EXPECT_THROW(engine.load(folder.path().string(), std::nullopt, false), TransducerError);
    test::writeFile(folder.path() / ParakeetTransducerRecognizer::weightsFileName, "not a model");
    EXPECT_THROW(engine.load(folder.path().string(), std::nullopt, false), TransducerError);
    EXPECT_FALSE(engine.loaded());
}

class ParakeetRegistryModelTest : public ::testing::Test {
protected:
    // The profile folder must exist before an EngineRegistry is built on it.
    void SetUp() override { fs::create_directories(profile); }

    // folder must stay declared before profile and models, because their initialisers read
    // folder.path().
    test::TemporaryFolder folder;
    fs::path profile = folder.path() / "profile";
    fs::path models = folder.path() / "models";
};

TEST_F(ParakeetRegistryModelTest, TranscribesThroughTheRegistry) {
    // The model sits in a parakeet-tdt- subfolder of models, so the registry reaches it through
    // the candidate lookup.
    makeParakeetFolder(models / "parakeet-tdt-0.6b-v3", ParakeetBehaviour::repeatsToken);
    EngineRegistry registry(profile);
    test::StandardErrorCapture errors;
    registry.load(EngineKind::parakeet, models.string(), std::nullopt, false);
    EXPECT_EQ(registry.kind(), EngineKind::parakeet);

    const EngineResult result =
        registry.transcribe(noise(24000), "en", {"Nvidia"}, false, std::make_shared<Cancellation>());
    EXPECT_FALSE(result.text.empty());
    EXPECT_EQ(result.text.front() == ' ' || result.text.back() == ' ', false);
    ASSERT_TRUE(result.confidence);
    EXPECT_GE(*result.confidence, 0.0f);
    EXPECT_LE(*result.confidence, 1.0f);
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_EQ(errors.count("INFERENCE_PARAKEET_STARTED"), 1u);
    // Only our own lines reach standard error, never the library's log.
    for (std::size_t start = 0; start < errors.text().size();) {
        const auto end = errors.text().find('\n', start);
        const std::string line = errors.text().substr(start, end - start);
        EXPECT_TRUE(line.rfind("INFERENCE_PARAKEET_", 0) == 0) << line;
        start = end == std::string::npos ? errors.text().size() : end + 1;
    }
}

TEST_F(ParakeetRegistryModelTest, SilentModelGivesNoSpeech) {
    // Here the entries sit directly in models, the case where the folder itself qualifies.
    makeParakeetFolder(models, ParakeetBehaviour::silent);
    EngineRegistry registry(profile);
    registry.load(EngineKind::parakeet, models.string(), std::nullopt, false);
    // A try/catch is used so that a missing throw is reported through ADD_FAILURE and a thrown
    // error's code can be checked.
    try {
        registry.transcribe(noise(16000), std::nullopt, {}, false, std::make_shared<Cancellation>());
        ADD_FAILURE() << "no error";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.code(), EngineError::noSpeech);
    }
}

// The recogniser signals when a decode begins, so the test can cancel while it runs.
class SignallingRecognizer final : public TransducerRecognizer {
public:
    explicit SignallingRecognizer(std::shared_ptr<std::atomic<int>> decodes) : decodes_(std::move(decodes)) {}
    void loadModels(const ParakeetModelSet& models) override { inner_.loadModels(models); }
    int decoderLayerCount() const override { return inner_.decoderLayerCount(); }
    std::unique_ptr<DecoderState> makeDecoderState(int layers) override { return inner_.makeDecoderState(layers); }
    TransducerResult transcribe(const std::vector<float>& samples, DecoderState& state,
                                std::optional<LanguageHint> hint, std::stop_token stop) override {
        // The count rises before the real decode starts, so a count of two means the first decode
        // after the warm-up is beginning.
        ++*decodes_;
        return inner_.transcribe(samples, state, hint, stop);
    }
    void cleanup() override { inner_.cleanup(); }

private:
    ParakeetTransducerRecognizer inner_;
    std::shared_ptr<std::atomic<int>> decodes_;
};

TEST_F(ParakeetRegistryModelTest, CancelWhileDecodingEndsAsCancellation) {
    makeParakeetFolder(models, ParakeetBehaviour::repeatsToken);
    auto decodes = std::make_shared<std::atomic<int>>(0);
    ParakeetEngine::Dependencies dependencies;
    dependencies.makeRecognizer = [decodes] { return std::make_unique<SignallingRecognizer>(decodes); };
    auto engine = std::make_shared<ParakeetEngine>(std::move(dependencies));
    EngineRegistry registry(profile, EngineComponents{makeUnavailableVoiceActivity(), engine, makeUnavailableSibilo()});
    registry.load(EngineKind::parakeet, models.string(), std::nullopt, false);
    ASSERT_EQ(decodes->load(), 1);  // the warm-up

    auto cancellation = std::make_shared<Cancellation>();
    auto outcome = std::async(std::launch::async, [&] {
        // Sixty seconds of noise keeps the real decode busy long enough for the cancel to arrive
        // while it runs.
        return registry.transcribe(noise(16000 * 60), std::nullopt, {}, false, cancellation);
    });
    ASSERT_TRUE(test::eventually([&] { return decodes->load() == 2; }));
    cancellation->cancel();
    // The generous bound leaves time for the real model to notice the stop.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_THROW(outcome.get(), CancellationError);
}

}  // namespace
}  // namespace norvel2
