// A recording is transcribed only when what it needs fits what the helper can have now: its need,
// worked out before a sample is converted, against what a fresh helper was measured to take, and
// a long recording under a container's memory limit refused with its error, not killed.
//
// The helpers run on one processor: each engine's memory does not depend on its threads, and
// decoding threads that spin for a share of a busy machine make long recordings slow.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "HelperProcess.h"
#include "InferenceTestSupport.h"
#include "MemoryCgroup.h"
#include "MemoryNeedMargin.h"
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Parakeet/ParakeetTransducerRecognizer.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "Norvel2Engine/Sibilo/WhisperCppPipeline.h"
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"
#include "RestrictedProcessors.h"
#include "SanitizerBuild.h"
#include "TestModels/ParakeetTestModel.h"
#include "TestModels/SileroVadTestModel.h"
#include "TestModels/WhisperTestModel.h"

namespace norvel2::test {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t samplesPerMinute = 60 * 16000;
constexpr std::uint64_t mebibyte = 1 << 20;

// A helper for `folder` on one processor, with this test process as its main process.
std::unique_ptr<HelperProcess> startOnOneProcessor(const ProfileFolder& folder) {
    std::unique_ptr<HelperProcess> helper;
    onThreadWithProcessors(1, [&] {
        helper = std::make_unique<HelperProcess>(
            inferenceProgram(),
            HelperProcess::Options{.arguments = {folder.audio().string(), std::to_string(::getpid())}});
    });
    return helper;
}

void loadEngineModel(HelperProcess& helper, const std::string& id, const std::string& engine, const fs::path& path) {
    helper.send(id, "LoadModel", {{"modelId", "m"}, {"engine", engine}, {"path", path.string()}}, "load");
    ASSERT_TRUE(helper.frameOfType("ModelProgress", 60s)) << helper.diagnostics();
    const auto ready = helper.frameOfType("ModelProgress", 60s);
    ASSERT_TRUE(ready) << helper.diagnostics();
    ASSERT_EQ((*ready)["payload"]["state"], "ready") << *ready;
}

// The answer to a "Transcribe" of `recording` linked into a new session. With `cancelAt`, the
// transcription is cancelled once the helper writes that line.
std::optional<json> transcribeLinked(HelperProcess& helper, const std::string& id, ProfileFolder& folder,
                                     const fs::path& recording, bool trimming = false,
                                     std::optional<std::string> cancelAt = std::nullopt,
                                     std::chrono::milliseconds timeout = 180s) {
    const std::string session = newSessionID();
    const auto path = folder.linkRecording(session, recording);
    const std::size_t linesBefore = helper.diagnostics().size();
    helper.send(id, "Transcribe", {{"sessionId", session}, {"audioPath", path.string()}, {"vadEnabled", trimming}},
                session);
    for (const auto deadline = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < deadline;) {
        auto frame = helper.nextFrame(cancelAt ? 20ms : 1s);
        if (cancelAt && helper.diagnostics().find(*cancelAt + "\n", linesBefore) != std::string::npos) {
            helper.send(id, "CancelTranscription", {{"sessionId", session}}, "cancel");
            cancelAt.reset();
        }
        if (!frame && helper.waitExit(0ms)) return std::nullopt;  // it has ended: no answer comes
        if (!frame || (*frame)["requestId"] != session) continue;
        if ((*frame)["messageType"] == "TranscriptionResult" || (*frame)["messageType"] == "Error") return frame;
    }
    return std::nullopt;
}

// The model each engine loads: tiny, and decoding nothing, so an hour decodes quickly.
struct EngineModel {
    const char* engine;
    fs::path path;
    // A line the engine writes once it holds all it will for a recording: whisper.cpp's
    // spectrogram is made and Sibilo's first window decodes. The rest of the decode takes nothing
    // more, so the row cancels there. None: the row waits for the answer.
    std::optional<std::string> peakReached;
};

// One engine's rows; the models are made once for all of them.
class InferenceRecordingNeedProcessTest : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        models_ = new TemporaryFolder("recording-models");
        const fs::path sibilo = *models_ / "sibilo";
        fs::create_directories(sibilo);
        writeWhisperModel(sibilo / WhisperCppPipeline::modelFileName,
                          WhisperModelOptions{.behaviour = WhisperBehaviour::silent});
        const fs::path parakeet = *models_ / "parakeet";
        for (const char* part :
             {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}) {
            fs::create_directories(parakeet / part);
        }
        TemporaryFolder::write(parakeet / "parakeet_vocab.json", R"({"0":"<unk>","1":"▁a"})");
        writeParakeetModel(parakeet / ParakeetTransducerRecognizer::weightsFileName,
                           ParakeetModelOptions{.behaviour = ParakeetBehaviour::silent});
    }
    static void TearDownTestSuite() {
        delete models_;
        models_ = nullptr;
    }

    static EngineModel model(const std::string& engine) {
        if (engine == "sibilo") return {"sibilo", *models_ / "sibilo", "INFERENCE_DECODER_PROGRESS"};
        if (engine == "parakeet") return {"parakeet", *models_ / "parakeet", std::nullopt};
        return {"whisperCpp", silentWhisperModel(), "INFERENCE_ENCODER_STARTED"};
    }

    static TemporaryFolder* models_;
};

TemporaryFolder* InferenceRecordingNeedProcessTest::models_ = nullptr;

EngineKind kindNamed(const std::string& engine) {
    if (engine == "sibilo") return EngineKind::sibilo;
    if (engine == "parakeet") return EngineKind::parakeet;
    return EngineKind::whisperCpp;
}

// The need the helper works out, from a registry of this process with the same model, after a
// first transcription as the helper had (so the model's working memory is resident in both).
RecordingMemoryNeed workedOutNeed(const ProfileFolder& folder, const EngineModel& model, std::size_t samples,
                                  bool trimming) {
    RecordingMemoryNeed need;
    onThreadWithProcessors(1, [&] {
        EngineRegistry registry(folder.profile());
        registry.load(kindNamed(model.engine), model.path.string());
        try {
            registry.transcribe(std::vector<float>(3 * 16000), std::nullopt, {}, false,
                                std::make_shared<Cancellation>());
        } catch (const EngineError&) {
            // The silent models find no speech; the transcription ran all the same.
        }
        need = registry.recordingNeed(samples, trimming);
    });
    return need;
}

}  // namespace

// Each row in a fresh helper: a first short transcription, then the recording, whose growth of
// the resident peak is what it took. With trimming, the detector keeps every sample, so no kept
// copy is made; the need counts one (trimming that removes a little makes one nearly as long),
// so the growth is weighed with it.
TEST_P(InferenceRecordingNeedProcessTest, ARecordingsNeedCoversWhatItTakesAndLittleMore) {
    if (sanitizerBuild) GTEST_SKIP() << "a sanitizer's allocator changes what memory takes";
    const EngineModel model = this->model(GetParam());
    {
        for (const int minutes : {1, 10, 60}) {
            for (const bool trimming : {false, true}) {
                SCOPED_TRACE(std::string(model.engine) + ", " + std::to_string(minutes) + " min" +
                             (trimming ? ", trimmed" : ""));
                ProfileFolder folder;
                fs::create_directories(folder.profile() / "vad-models");
                writeSileroVadModel(folder.profile() / "vad-models" / SileroVadModel::kSileroModelFileName,
                                    {.decision = SpeechDecision::alwaysSpeech});
                const std::size_t samples = static_cast<std::size_t>(minutes) * samplesPerMinute;
                auto helper = startOnOneProcessor(folder);
                const auto id = readHello(*helper);
                ASSERT_FALSE(id.empty()) << helper->diagnostics();
                ASSERT_NO_FATAL_FAILURE(loadEngineModel(*helper, id, model.engine, model.path));
                ASSERT_TRUE(transcribeLinked(*helper, id, folder, silentRecording(3 * 16000))) << helper->diagnostics();

                const ResidentMemory before = residentMemory(helper->pid());
                const auto answer =
                    transcribeLinked(*helper, id, folder, silentRecording(samples), trimming, model.peakReached);
                const ResidentMemory after = residentMemory(helper->pid());
                ASSERT_TRUE(answer) << helper->diagnostics();
                EXPECT_NE((*answer)["payload"].value("code", ""), "TRANSCRIPTION_FAILED") << *answer;
                std::uint64_t growth = after.peak > before.now ? after.peak - before.now : 0;
                if (trimming) {
                    const std::string all = "VAD_SAMPLES:" + std::to_string(samples) + ":" + std::to_string(samples);
                    ASSERT_NE(helper->diagnostics().find(all), std::string::npos) << helper->diagnostics();
                    growth += samples * sizeof(float);
                }

                const std::uint64_t need = workedOutNeed(folder, model, samples, trimming).total().resident;
                std::cout << "[ recording ] " << model.engine << " " << minutes << " min"
                          << (trimming ? " trimmed" : "") << ": growth " << growth / mebibyte << " MiB, need "
                          << need / mebibyte << " MiB\n";
                EXPECT_TRUE(needFitsGrowth(need, growth)) << "need " << need << ", growth " << growth;
                helper->send(id, "Shutdown", json::object(), "s");
                EXPECT_EQ(helper->waitExit(60s), 0);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, InferenceRecordingNeedProcessTest,
                         ::testing::Values("whisperCpp", "sibilo", "parakeet"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// In a container whose memory limit holds the helper and its model but not an hour's recording,
// the recording is refused with its line and the helper goes on; under a limit that holds both,
// the hour is transcribed. The kernel never has to kill.
TEST(InferenceRecordingMemoryProcessTest, AnHourTooLargeForItsContainerIsRefusedAndTheHelperGoesOn) {
    if (sanitizerBuild) GTEST_SKIP() << "a sanitizer's allocator takes memory of its own beyond any limit here";
    struct Case {
        std::uint64_t limit;
        bool fits;
    };
    for (const Case& c : {Case{300 * mebibyte, false}, Case{900 * mebibyte, true}}) {
        SCOPED_TRACE(std::to_string(c.limit / mebibyte) + " MiB");
        auto made = MemoryCgroup::make(c.limit);
        if (auto* reason = std::get_if<std::string>(&made)) GTEST_SKIP() << *reason;
        const auto& cgroup = std::get<std::unique_ptr<MemoryCgroup>>(made);
        ProfileFolder folder;
        auto helper = startOnOneProcessor(folder);
        ASSERT_TRUE(cgroup->admit(helper->pid()));
        const auto id = readHello(*helper);
        ASSERT_FALSE(id.empty()) << helper->diagnostics();
        ASSERT_NO_FATAL_FAILURE(loadEngineModel(*helper, id, "whisperCpp", silentWhisperModel()));

        const auto hour = transcribeLinked(*helper, id, folder, silentRecording(60 * samplesPerMinute));
        ASSERT_TRUE(hour) << "no answer: " << helper->diagnostics();
        if (c.fits) {
            EXPECT_EQ((*hour)["messageType"], "TranscriptionResult") << *hour;
            EXPECT_EQ(helper->diagnostics().find("RECORDING_MEMORY_SHORT"), std::string::npos);
        } else {
            EXPECT_EQ((*hour)["messageType"], "Error");
            EXPECT_EQ((*hour)["payload"]["code"], "TRANSCRIPTION_FAILED");
            EXPECT_FALSE((*hour)["payload"].contains("retryable"));
            const auto line = helper->diagnosticStartingWith("RECORDING_MEMORY_SHORT:", 5s);
            ASSERT_TRUE(line) << helper->diagnostics();
            EXPECT_TRUE(line->ends_with(":cgroup")) << *line;
        }
        const auto shortOne = transcribeLinked(*helper, id, folder, silentRecording(3 * 16000));
        ASSERT_TRUE(shortOne) << helper->diagnostics();
        EXPECT_EQ((*shortOne)["messageType"], "TranscriptionResult") << *shortOne;

        helper->send(id, "Shutdown", json::object(), "s");
        EXPECT_EQ(helper->waitExit(60s), 0);
        EXPECT_EQ(cgroup->kills(), 0u);
    }
}

}  // namespace norvel2::test
