// One cancellation token racing a real decode in every engine the registry drives, with and
// without voice-activity trimming in front: the token is cancelled from the test's thread while
// the engine's own thread polls it. whisper.cpp and the parakeet library ask their abort and
// encoder callbacks on the thread that runs the decode, between graph computations; ggml's
// worker threads never call into our code.
//
// ThreadSanitizer runs the case with one compute thread per decode. ggml is not instrumented:
// of its workers ThreadSanitizer sees only their memcpy calls and none of the atomics ggml's
// barrier orders them with, so a decode on several workers reports races inside ggml's kernels
// between writes and reads its barrier keeps apart, and the reports slow the decode until a
// cancel is not seen to end it in time. With one compute thread ggml runs on the engine's
// thread, and everything of ours stays under the sanitizer. The case with several compute
// threads runs with the model tests.

#include "EngineErrorCode.h"
#include "Norvel2Engine/AwaitInference.h"
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Parakeet/ParakeetEngine.h"
#include "Norvel2Engine/Parakeet/ParakeetTransducerRecognizer.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "Norvel2Engine/Sibilo/SibiloEngine.h"
#include "Norvel2Engine/Sibilo/WhisperCppPipeline.h"
#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"
#include "StandardErrorCapture.h"
#include "TemporaryFolder.h"
#include "TestModels/ParakeetTestModel.h"
#include "TestModels/SileroVadTestModel.h"
#include "TestModels/WhisperTestModel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace norvel2;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto deadline = 120s;

std::vector<float> tone(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16'000.0)) +
                     0.1f * static_cast<float>(std::sin(0.31 * static_cast<double>(i)));
    }
    return samples;
}

// A Whisper model whose every window takes long enough to be caught inside it, and whose
// decode ends at the first token.
WhisperModelOptions slowWhisper() {
    WhisperModelOptions options;
    options.behaviour = WhisperBehaviour::silent;
    options.state = 256;
    options.audioHeads = 4;
    options.audioLayers = 4;
    options.textHeads = 4;
    options.textLayers = 4;
    return options;
}

void writeParakeetFolder(const fs::path& folder) {
    ParakeetModelOptions options;
    options.behaviour = ParakeetBehaviour::repeatsToken;
    options.audioContext = 400;
    options.state = 64;
    options.layers = 4;
    const auto vocabulary = parakeetTestVocabulary(options.vocabularySize);
    nlohmann::json tokens = nlohmann::json::object();
    for (std::size_t i = 0; i < vocabulary.size(); ++i) tokens[std::to_string(i)] = vocabulary[i];
    for (const char* part :
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}) {
        fs::create_directories(folder / part);
    }
    test::TemporaryFolder::write(folder / "parakeet_vocab.json", tokens.dump());
    writeParakeetModel(folder / ParakeetTransducerRecognizer::weightsFileName, options);
}

struct EngineUnderTest {
    const char* name;
    EngineKind kind;
    fs::path model;
    // Written once the engine's own decode is under way.
    const char* startedLine;
};

// What a transcription ended with, as the inference service would tell it apart.
std::string outcomeOf(std::future<EngineResult>& running) {
    try {
        const EngineResult result = running.get();
        return result.text.empty() ? "empty text" : "text";
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const EngineError& error) {
        return "engine error " + std::to_string(static_cast<int>(error.code()));
    } catch (const std::exception& error) {
        return std::string("error: ") + error.what();
    }
}

class EngineCancellation : public ::testing::Test {
protected:
    // Per test, not per suite: GoogleTest reports a failed suite set-up as skipped tests, which
    // CTest counts as passed.
    void SetUp() override {
        silenceSpeechLibraryLogs();
        const fs::path root = folder.path();
        writeWhisperModel(root / "whisper.bin", slowWhisper());
        fs::create_directories(root / "sibilo");
        fs::copy_file(root / "whisper.bin", root / "sibilo" / WhisperCppPipeline::modelFileName);
        writeParakeetFolder(root / "parakeet");
        fs::create_directories(root / "profile" / "vad-models");
        writeSileroVadModel(root / "profile" / "vad-models" / SileroVadModel::kSileroModelFileName,
                            {.decision = SpeechDecision::alwaysSpeech});
    }
    std::vector<EngineUnderTest> engines() const {
        const fs::path root = folder.path();
        return {
            {"whisper.cpp", EngineKind::whisperCpp, root / "whisper.bin", "INFERENCE_ENCODER_STARTED"},
            {"Sibilo", EngineKind::sibilo, root / "sibilo", "INFERENCE_DECODER_PROGRESS"},
            {"Parakeet", EngineKind::parakeet, root / "parakeet", "INFERENCE_PARAKEET_STARTED"},
        };
    }

    // Every engine decodes on `computeThreads` threads (the voice-activity model always on one).
    EngineRegistry makeRegistry(int computeThreads) const {
        const fs::path profile = folder.path() / "profile";
        EngineComponents components = makeDefaultEngineComponents(profile);
        components.sibilo = std::make_shared<SibiloEngine>(
            [computeThreads](const std::string& modelFolder, const fs::path& tokenizerFolder) {
                return WhisperCppPipeline::load(modelFolder, tokenizerFolder, computeThreads);
            });
        ParakeetEngine::Dependencies parakeet;
        parakeet.makeRecognizer = [computeThreads] {
            return std::make_unique<ParakeetTransducerRecognizer>(computeThreads);
        };
        components.parakeet = std::make_shared<ParakeetEngine>(std::move(parakeet));
        EngineRegistryOptions options;
        // The whisper.cpp engine leaves two processors to the rest of the system.
        options.processorCount = static_cast<unsigned>(computeThreads) + 2;
        return EngineRegistry(profile, std::move(components), options);
    }

    void cancelEveryEngine(int computeThreads);

    test::TemporaryFolder folder;
};

void EngineCancellation::cancelEveryEngine(int computeThreads) {
    // Three windows of audio: a cancel caught after the first has work left to stop.
    const std::vector<float> recording = tone(16'000 * 90);
    for (const auto& engine : engines()) {
        EngineRegistry registry = makeRegistry(computeThreads);
        registry.load(engine.kind, engine.model.string());
        for (const bool vadEnabled : {false, true}) {
            for (const bool waitForDecode : {false, true}) {
                const std::string round = std::string(engine.name) + (vadEnabled ? ", trimmed" : "") +
                                          (waitForDecode ? ", cancelled in mid-decode" : ", cancelled at once");
                test::StandardErrorCapture capture;
                auto token = std::make_shared<Cancellation>();
                auto running = std::async(std::launch::async, [&] {
                    return awaitInference(
                        [&] { return registry.transcribe(recording, "en", {"Anna"}, vadEnabled, token); });
                });
                if (waitForDecode) {
                    const auto until = std::chrono::steady_clock::now() + deadline;
                    while (capture.count(engine.startedLine) == 0 && std::chrono::steady_clock::now() < until) {
                        ASSERT_EQ(running.wait_for(1ms), std::future_status::timeout)
                            << round << ": ended before it could be cancelled";
                    }
                    ASSERT_GE(capture.count(engine.startedLine), 1u) << round;
                }
                ASSERT_EQ(running.wait_for(0s), std::future_status::timeout) << round << ": ended before the cancel";
                token->cancel();
                ASSERT_EQ(running.wait_for(deadline), std::future_status::ready)
                    << round << ": no end after the cancel";
                // The whisper.cpp engine answers a cancel with an empty text, and a decode caught in
                // the middle leaves its abort line; a cancel that lands before (in the registry
                // or the trimming) and every other engine end with the cancellation.
                const std::string outcome = outcomeOf(running);
                if (engine.kind == EngineKind::whisperCpp && waitForDecode) {
                    EXPECT_EQ(outcome, "empty text") << round;
                    EXPECT_GE(capture.count("INFERENCE_ABORTED"), 1u) << round;
                } else if (engine.kind == EngineKind::whisperCpp) {
                    EXPECT_TRUE(outcome == "empty text" || outcome == "cancelled") << round << ": " << outcome;
                } else {
                    EXPECT_EQ(outcome, "cancelled") << round;
                }
            }
        }
        // The token stays with the transcription it belonged to: the next one decodes.
        test::StandardErrorCapture capture;
        auto fresh = std::make_shared<Cancellation>();
        auto next = std::async(std::launch::async, [&] {
            return awaitInference([&] { return registry.transcribe(tone(16'000), "en", {}, true, fresh); });
        });
        ASSERT_EQ(next.wait_for(deadline), std::future_status::ready) << engine.name;
        const std::string outcome = outcomeOf(next);
        const std::string noSpeech = "engine error " + std::to_string(static_cast<int>(EngineError::noSpeech));
        EXPECT_TRUE(outcome == "text" || outcome == "empty text" || outcome == noSpeech)
            << engine.name << ": " << outcome;
        EXPECT_EQ(capture.count("INFERENCE_ABORTED"), 0u) << engine.name;
    }
}

class EngineCancellationConcurrencyTest : public EngineCancellation {};
class EngineCancellationModelTest : public EngineCancellation {};

}  // namespace

TEST_F(EngineCancellationConcurrencyTest, CancelAtOnceOrInMidDecodeEndsEveryEngineAsCancelled) { cancelEveryEngine(1); }

TEST_F(EngineCancellationModelTest, CancelWithSeveralComputeThreadsEndsEveryEngineAsCancelled) { cancelEveryEngine(2); }
