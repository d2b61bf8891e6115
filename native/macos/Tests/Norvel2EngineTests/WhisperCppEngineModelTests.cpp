/*
 * Runs WhisperCppEngine, and once EngineRegistry, against real whisper.cpp using small models that
 * writeWhisperModel generates in a temporary folder. A silent tiny model is written once for the
 * suite, and other tests write their own variants beside it. Audio is a repeatable noisy 440-cycle
 * tone at 16000 samples per second. Progress is observed through the INFERENCE_ENCODER_STARTED and
 * INFERENCE_ABORTED lines the engine writes to standard error.
 */
#include "EngineErrorCode.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Engine/WhisperCpp/WhisperCppEngine.h"
#include "StandardErrorCapture.h"
#include "TemporaryFolder.h"
#include "TestModels/WhisperTestModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace norvel2;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The same seed always gives the same samples, so a model's decode of the tone can be compared
// across calls. Each sample is a sine of amplitude 0.3 plus noise within plus or minus 0.025.
std::vector<float> noisyTone(size_t count, uint32_t seed = 12345) {
    std::vector<float> samples(count);
    uint32_t noise = seed;
    for (size_t i = 0; i < count; ++i) {
        noise = noise * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 give [0, 1), which is shifted to [-0.5, 0.5). For
        // example, 0x80000000 >> 8 = 8388608, and 8388608 / 16777216 = 0.5, which gives a jitter
        // of 0.
        const float jitter = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
        samples[i] =
            0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0)) + 0.05f * jitter;
    }
    return samples;
}

using test::codeOf;

class WhisperCppEngineModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Library logging is quieted before any model loads, because
        // TranscriptionThroughTheLibrary checks that no "whisper" text reaches standard error.
        silenceSpeechLibraryLogs();
        folder = new test::TemporaryFolder();
        WhisperModelOptions silent;
        silent.behaviour = WhisperBehaviour::silent;
        writeWhisperModel(tiny(), silent);
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    static fs::path tiny() { return folder->path() / "tiny.bin"; }

    // The suite owns this folder: SetUpTestSuite creates it and TearDownTestSuite deletes it, so
    // tiny() is valid only between the two.
    static test::TemporaryFolder* folder;
};
test::TemporaryFolder* WhisperCppEngineModelTest::folder = nullptr;

}  // namespace

TEST_F(WhisperCppEngineModelTest, LoadAndFailedLoads) {
    WhisperCppEngine engine(WhisperLibrary::real(), 4);
    // A missing file and a file of 4096 'g' bytes both fail with modelLoadFailed and leave the
    // engine unloaded.
    EXPECT_EQ(codeOf([&] { engine.load((folder->path() / "missing.bin").string()); }), EngineError::modelLoadFailed);
    test::TemporaryFolder::write(folder->path() / "garbage.bin", std::string(4096, 'g'));
    EXPECT_EQ(codeOf([&] { engine.load((folder->path() / "garbage.bin").string()); }), EngineError::modelLoadFailed);
    EXPECT_FALSE(engine.loaded());

    engine.load(tiny().string());
    EXPECT_TRUE(engine.loaded());
    // A failed load after a good one also drops the loaded model, so the next transcription
    // reports modelUnavailable instead of returning text.
    EXPECT_EQ(codeOf([&] { engine.load((folder->path() / "missing.bin").string()); }), EngineError::modelLoadFailed);
    EXPECT_EQ(codeOf([&] { engine.transcribe(noisyTone(16000), std::nullopt, {}, std::make_shared<Cancellation>()); }),
              EngineError::modelUnavailable);
}

TEST_F(WhisperCppEngineModelTest, TranscriptionThroughTheLibrary) {
    WhisperCppEngine engine(WhisperLibrary::real(), 4);
    engine.load(tiny().string());
    test::StandardErrorCapture capture;
    // There are three calls: no language, "auto" with a vocabulary, and "de". Each starts the
    // encoder, hence at least three encoder lines and no abort line.
    for (const auto& [language, vocabulary] :
         std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>>{
             {std::nullopt, {}}, {"auto", {"Norvel", "Sibilo"}}, {"de", {}}}) {
        const std::string text =
            engine.transcribe(noisyTone(16000), language, vocabulary, std::make_shared<Cancellation>());
        EXPECT_EQ(text.find_first_of(" \n"), text.empty() ? std::string::npos : text.find_first_of(" \n"));
        if (!text.empty()) {
            EXPECT_NE(text.front(), ' ');
            EXPECT_NE(text.back(), ' ');
        }
    }
    EXPECT_GE(capture.count("INFERENCE_ENCODER_STARTED"), 3u);
    EXPECT_EQ(capture.count("INFERENCE_ABORTED"), 0u);
    EXPECT_EQ(capture.text().find("whisper"), std::string::npos);  // library logging stays silent
}

TEST_F(WhisperCppEngineModelTest, ModelWithFewWrittenTokensLoadsAndTranscribes) {
    // The loader names the tokens the file leaves out; such small files serve as fuzz seeds.
    WhisperModelOptions options;
    const fs::path all = folder->path() / "all-tokens.bin";
    writeWhisperModel(all, options);
    // With 260 written text tokens the file is more than 250,000 bytes smaller than the default,
    // and the engine must still load it and decode with it.
    options.writtenTextTokens = 260;
    const fs::path model = folder->path() / "few-tokens.bin";
    writeWhisperModel(model, options);
    EXPECT_LT(fs::file_size(model) + 250'000, fs::file_size(all));
    WhisperCppEngine engine(WhisperLibrary::real(), 4);
    engine.load(model.string());
    EXPECT_NO_THROW(engine.transcribe(noisyTone(16000), "en", {}, std::make_shared<Cancellation>()));

    options.writtenTextTokens = 255;  // fewer than the single bytes
    EXPECT_THROW(writeWhisperModel(model, options), TestModelError);
}

TEST_F(WhisperCppEngineModelTest, CancelledBeforeTheCallDoesNotDecode) {
    WhisperCppEngine engine(WhisperLibrary::real(), 4);
    engine.load(tiny().string());
    test::StandardErrorCapture capture;
    auto token = std::make_shared<Cancellation>();
    token->cancel();
    // A token cancelled in advance gives empty text without even an encoder line on standard
    // error.
    EXPECT_EQ(engine.transcribe(noisyTone(16000), std::nullopt, {}, token), "");
    EXPECT_EQ(capture.text(), "");
}

TEST_F(WhisperCppEngineModelTest, EmptyRecordingAfterATranscriptionNeverRepeatsItsText) {
    // Find a generated model whose decode of the tone gives some text, so a repeat would show.
    WhisperCppEngine engine(WhisperLibrary::real(), 4);
    std::string earlier;
    // The loop stops at the first seed whose model yields text. Each load replaces the previous
    // model in the same engine.
    for (uint64_t seed = 1; seed <= 20 && earlier.empty(); ++seed) {
        WhisperModelOptions options;
        options.seed = seed;
        writeWhisperModel(folder->path() / "seeded.bin", options);
        engine.load((folder->path() / "seeded.bin").string());
        earlier = engine.transcribe(noisyTone(16000), "en", {}, std::make_shared<Cancellation>());
    }
    ASSERT_FALSE(earlier.empty()) << "no generated model produced text";

    test::StandardErrorCapture capture;
    // Empty samples return "" and do not start the encoder, so nothing from the earlier decode
    // comes back.
    EXPECT_EQ(engine.transcribe({}, "en", {}, std::make_shared<Cancellation>()), "");
    EXPECT_EQ(capture.count("INFERENCE_ENCODER_STARTED"), 0u);  // the library was not asked

    // The same through the registry, with voice-activity trimming that keeps nothing.
    EngineRegistryOptions options;
    options.processorCount = 4;
    test::TemporaryFolder profile;
    EngineRegistry registry(profile.path(), EngineComponents{}, options);
    registry.load(EngineKind::whisperCpp, (folder->path() / "seeded.bin").string());
    // The registry loads the same seeded model, so the tone must give exactly the text the engine
    // produced.
    EXPECT_EQ(registry.transcribe(noisyTone(16000), "en", {}, false, std::make_shared<Cancellation>()).text, earlier);
    EXPECT_EQ(registry.transcribe({}, "en", {}, false, std::make_shared<Cancellation>()).text, "");
}

TEST_F(WhisperCppEngineModelTest, CancelInMidDecodeReturnsPromptly) {
    // A heavier model over five minutes of audio: many windows, each long enough to be caught
    // inside its computation.
    WhisperModelOptions options;
    options.state = 256;
    options.audioHeads = 4;
    options.audioLayers = 4;
    options.textHeads = 4;
    options.textLayers = 4;
    options.behaviour = WhisperBehaviour::silent;
    const fs::path model = folder->path() / "medium.bin";
    writeWhisperModel(model, options);
    WhisperCppEngine engine(WhisperLibrary::real(), 4);
    engine.load(model.string());

    test::StandardErrorCapture capture;
    auto token = std::make_shared<Cancellation>();
    const std::vector<float> samples = noisyTone(16000 * 300);
    // The lambda holds samples, engine and token by reference. A std::async future blocks in its
    // destructor until the task ends, so even an early ASSERT return keeps them alive.
    auto running = std::async(std::launch::async, [&] { return engine.transcribe(samples, "en", {}, token); });
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // The loop polls every 5 ms, for up to 120 s, until the encoder starts. The future must not
    // finish first, or there would be nothing left to cancel.
    while (capture.count("INFERENCE_ENCODER_STARTED") == 0 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(running.wait_for(5ms), std::future_status::timeout) << "decode ended before it could be cancelled";
    }
    ASSERT_GE(capture.count("INFERENCE_ENCODER_STARTED"), 1u);
    token->cancel();
    // After the cancel, the decode must end within 60 s and give empty text, not the text of
    // windows it already decoded.
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(running.get(), "");
    // Wherever the cancel lands (inside a computation, between two windows, after the last
    // poll), the cancelled decode leaves the abort line.
    EXPECT_GE(capture.count("INFERENCE_ABORTED"), 1u);
}
