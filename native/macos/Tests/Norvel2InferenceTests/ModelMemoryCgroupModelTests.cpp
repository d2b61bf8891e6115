// The inference helper alone in a memory cgroup whose limit is a fraction of the peak a model's
// load and first transcription reach without one: every run either loads and transcribes or is
// refused with "MODEL_LOAD_FAILED" and one line saying why; the kernel never has to kill the
// helper for the cgroup's limit.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "InferenceTestSupport.h"
#include "MemoryCgroup.h"
#include "ModelMemoryMeasurement.h"
#include "SanitizerBuild.h"
#include "TestModels/WhisperTestModel.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

constexpr const char* shortageLine = "MODEL_MEMORY_SHORT:";
// A model that fits may still leave too little for its recording beside it.
constexpr const char* recordingShortageLine = "RECORDING_MEMORY_SHORT:";
// Deadlines of a stuck or silently killed helper, far beyond what a load or a transcription of
// these models takes.
constexpr auto loadDeadline = 60s;
constexpr auto transcriptionDeadline = 120s;

enum class Story {
    loadAndTranscribe,
    transcribeTwice,       // a second transcription after the first
    loadAgainAfterUnload,  // the same model loaded again after an unload, and transcribed
};

struct CgroupRow {
    double ofPeak;  // the cgroup's limit as a share of the peak measured without a limit
    Story story;
    bool mustWork;  // refusing is not an answer here
};

const std::vector<CgroupRow> cgroupRows = {
    {0.6, Story::loadAndTranscribe, false},   {0.9, Story::loadAndTranscribe, false},
    {1.0, Story::loadAndTranscribe, false},   {1.1, Story::loadAndTranscribe, false},
    {1.3, Story::loadAndTranscribe, true},    {1.1, Story::transcribeTwice, true},
    {1.1, Story::loadAgainAfterUnload, true},
};

// What ended one run; fails the test for anything but an answer within its deadline.
class CgroupRun {
public:
    CgroupRun(HelperProcess& helper, const MemoryCgroup& cgroup, std::string id)
        : helper_(helper), cgroup_(cgroup), id_(std::move(id)) {}

    // True when the model is ready; false (and no failure) when it was refused as it should be.
    bool load(const MeasuredModel& model, bool mustWork) {
        helper_.send(id_, "LoadModel", {{"modelId", "m"}, {"engine", model.engine}, {"path", model.path.string()}},
                     "load");
        const auto loading = helper_.nextFrame(loadDeadline);
        const auto answer = loading ? helper_.nextFrame(loadDeadline) : std::nullopt;
        if (!answer) {
            ADD_FAILURE() << "the load has no answer: " << ending();
            return false;
        }
        if ((*answer)["messageType"] == "ModelProgress" && (*answer)["payload"]["state"] == "ready") return true;
        EXPECT_EQ((*answer)["messageType"], "Error") << answer->dump();
        EXPECT_EQ((*answer)["payload"]["code"], "MODEL_LOAD_FAILED") << answer->dump();
        EXPECT_EQ((*answer)["payload"]["message"], "Lokale Erkennung fehlgeschlagen.");
        EXPECT_FALSE((*answer)["payload"].contains("retryable"));
        EXPECT_TRUE(helper_.diagnosticStartingWith(shortageLine, 10s))
            << "refused without saying why: " << helper_.diagnostics();
        refused_ = true;
        EXPECT_FALSE(mustWork) << "refused: " << helper_.diagnostics();
        return false;
    }

    // A transcription that must work is answered with its result; one that need not may instead be
    // refused for its recording's memory, with the code and the line.
    void transcribe(const MeasuredRecording& recording, bool mustWork) {
        helper_.send(id_, "Transcribe",
                     {{"sessionId", recording.sessionID},
                      {"audioPath", recording.path.string()},
                      {"vocabulary", promptFillingVocabulary()}},
                     "transcribe");
        const auto answer = helper_.nextFrame(transcriptionDeadline);
        if (!answer) {
            ADD_FAILURE() << "the transcription has no answer: " << ending();
            return;
        }
        const std::string type = (*answer)["messageType"];
        const std::string code = (*answer)["payload"].value("code", "");
        if (code == "TRANSCRIPTION_FAILED" && !mustWork) {
            EXPECT_FALSE((*answer)["payload"].contains("retryable"));
            EXPECT_TRUE(helper_.diagnosticStartingWith(recordingShortageLine, 10s))
                << "refused without saying why: " << helper_.diagnostics();
            refused_ = true;
            return;
        }
        EXPECT_TRUE(type == "TranscriptionResult" || code == "NO_SPEECH") << answer->dump();
    }

    void unload() {
        helper_.send(id_, "UnloadModel", json::object(), "unload");
        const auto ack = helper_.nextFrame(loadDeadline);
        ASSERT_TRUE(ack) << ending();
        EXPECT_EQ((*ack)["messageType"], "Ack");
    }

    // Shuts the helper down; it must still be there to answer, with the one line of a refusal (of
    // the model or of its recording) or none, and the cgroup must have killed nothing.
    void end() {
        helper_.send(id_, "Shutdown", json::object(), "shutdown");
        EXPECT_TRUE(helper_.frameOfType("Ack", 30s)) << ending();
        helper_.waitExit(30s);
        std::size_t lines = 0;
        for (const char* line : {shortageLine, recordingShortageLine}) {
            for (std::size_t at = 0; (at = helper_.diagnostics().find(line, at)) != std::string::npos; ++at) {
                ++lines;
            }
        }
        EXPECT_EQ(lines, refused_ ? 1u : 0u) << helper_.diagnostics();
        EXPECT_EQ(cgroup_.kills(), 0u);
    }

private:
    // Why a frame did not come: the helper killed (by the cgroup or otherwise), or still there.
    std::string ending() {
        const auto status = helper_.waitExit(1s);
        std::string why = !status                  ? "the helper neither answered nor ended within the deadline"
                          : helper_.diedOfSignal() ? "the helper died of signal " + std::to_string(*status - 128)
                                                   : "the helper exited with " + std::to_string(*status);
        return why + " (cgroup kills: " + std::to_string(cgroup_.kills()) + "); " + helper_.diagnostics();
    }

    HelperProcess& helper_;
    const MemoryCgroup& cgroup_;
    std::string id_;
    bool refused_ = false;
};

struct CgroupModel {
    const char* name;
    WhisperModelOptions options;
};

void PrintTo(const CgroupModel& model, std::ostream* out) { *out << model.name; }

class ModelMemoryCgroupModelTest : public testing::TestWithParam<CgroupModel> {};

TEST_P(ModelMemoryCgroupModelTest, EveryRunLoadsAndTranscribesOrIsRefusedAndNoneIsKilled) {
    if (sanitizerBuild) GTEST_SKIP() << "the sanitizers' shadow memory is part of every resident figure";
    if (auto made = MemoryCgroup::make(std::uint64_t{1} << 30); std::holds_alternative<std::string>(made)) {
        GTEST_SKIP() << std::get<std::string>(made);
    }
    ProfileFolder folder;
    const MeasuredModel model{"whisperCpp", folder.profile() / "model.bin"};
    writeWhisperModel(model.path, GetParam().options);
    const MeasuredRecording recording = writeMeasuredRecording(folder);
    const ModelMemoryMeasurement measured = measureModelMemory(folder, model, recording);
    ASSERT_TRUE(measured.growth) << measured.failure;
    const std::uint64_t peak = measured.growth->peak;
    std::printf("MODEL_MEMORY_PEAK %s: %.1f MiB\n", GetParam().name, static_cast<double>(peak) / (1 << 20));

    for (const CgroupRow& row : cgroupRows) {
        SCOPED_TRACE(testing::Message() << row.ofPeak << " x the peak, story " << static_cast<int>(row.story));
        auto made = MemoryCgroup::make(static_cast<std::uint64_t>(row.ofPeak * static_cast<double>(peak)));
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<MemoryCgroup>>(made)) << std::get<std::string>(made);
        const MemoryCgroup& cgroup = *std::get<std::unique_ptr<MemoryCgroup>>(made);
        auto helper = startHelper(folder);
        ASSERT_TRUE(cgroup.admit(helper.pid()));
        const auto id = readHello(helper);
        ASSERT_FALSE(id.empty()) << helper.diagnostics();
        CgroupRun run(helper, cgroup, id);
        if (run.load(model, row.mustWork)) {
            run.transcribe(recording, row.mustWork);
            if (row.story == Story::transcribeTwice) run.transcribe(recording, true);
            if (row.story == Story::loadAgainAfterUnload) {
                run.unload();
                if (run.load(model, true)) run.transcribe(recording, true);
            }
        }
        run.end();
    }
}

// Two sizes whose runs take seconds each: the narrow one is nearly all vocabulary (embedding,
// logits), the published tiny shape adds layers that count.
INSTANTIATE_TEST_SUITE_P(WhisperCpp, ModelMemoryCgroupModelTest,
                         testing::Values(CgroupModel{"PublishedBaseShape", unsureHollowWhisper(512, 8, 6)},
                                         CgroupModel{"PublishedTinyShape", unsureHollowWhisper(384, 6, 4)}),
                         [](const testing::TestParamInfo<CgroupModel>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvel2::test
