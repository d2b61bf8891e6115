// What a model's load and first transcription make resident in the inference helper, measured by
// the kernel (VmHWM), for models whose need is dominated by different dimensions: width, depth,
// heads, 80 or 128 mel bins, 16-bit or 4-bit matrices. The models are hollow (their weights read
// as zeros and take no disk); the whisper.cpp ones decode unsure at first, so whisper.cpp falls
// back to sampling with several decoders: the costliest first transcription there is. The need the
// helper counts for a model must cover that growth, by at most a quarter more and a fixed margin.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "InferenceTestSupport.h"
#include "MemoryNeedMargin.h"
#include "ModelMemoryMeasurement.h"
#include "Norvel2Engine/Parakeet/ParakeetTransducerRecognizer.h"
#include "SanitizerBuild.h"
#include "TemporaryFolder.h"
#include "TestModels/ParakeetTestModel.h"
#include "TestModels/WhisperTestModel.h"

namespace norvel2::test {
namespace {

namespace fs = std::filesystem;

double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

MeasuredModel whisperModel(const ProfileFolder& folder, const WhisperModelOptions& options) {
    const auto path = folder.profile() / "model.bin";
    writeWhisperModel(path, options);
    return {"whisperCpp", path};
}

MeasuredModel parakeetModel(const ProfileFolder& folder, ParakeetModelOptions options) {
    options.hollow = true;
    const auto model = folder.profile() / "parakeet";
    for (const char* part :
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}) {
        fs::create_directories(model / part);
    }
    const auto vocabulary = parakeetTestVocabulary(options.vocabularySize);
    nlohmann::json tokens = nlohmann::json::object();
    for (std::size_t i = 0; i < vocabulary.size(); ++i) tokens[std::to_string(i)] = vocabulary[i];
    TemporaryFolder::write(model / "parakeet_vocab.json", tokens.dump());
    writeParakeetModel(model / ParakeetTransducerRecognizer::weightsFileName, options);
    return {"parakeet", model};
}

ParakeetModelOptions smallParakeet() {
    ParakeetModelOptions options;
    options.vocabularySize = 1024;
    options.state = 256;
    options.heads = 4;
    options.layers = 6;
    options.melCount = 80;
    options.fftSize = 512;
    options.subsamplingChannels = 64;
    options.convolutionKernel = 9;
    options.predictionWidth = 320;
    return options;
}

struct NeedRow {
    const char* name;
    std::function<MeasuredModel(const ProfileFolder&)> model;
};

const std::vector<NeedRow> needRows = {
    // The published shapes: the token embedding dominates the smaller ones.
    {"PublishedTinyShape", [](const auto& f) { return whisperModel(f, unsureHollowWhisper(384, 6, 4)); }},
    {"PublishedBaseShape", [](const auto& f) { return whisperModel(f, unsureHollowWhisper(512, 8, 6)); }},
    {"PublishedSmallShape", [](const auto& f) { return whisperModel(f, unsureHollowWhisper(768, 12, 12)); }},
    // Width: the layers' matrices and the compute buffers, with 128 mel bins as the largest models.
    {"WideShallow128Mels", [](const auto& f) { return whisperModel(f, unsureHollowWhisper(1024, 16, 1, 128)); }},
    // Depth: the key/value caches, which grow with the layers.
    {"DeepNarrow", [](const auto& f) { return whisperModel(f, unsureHollowWhisper(256, 4, 24)); }},
    // Heads: the attention's share of the compute buffers.
    {"ManyHeads", [](const auto& f) { return whisperModel(f, unsureHollowWhisper(512, 32, 6)); }},
    // 4-bit matrices, which the library repacks through a staging buffer as it loads.
    {"FourBitBaseShape",
     [](const auto& f) {
         auto options = unsureHollowWhisper(512, 8, 6);
         options.fourBit = true;
         return whisperModel(f, options);
     }},
    {"ParakeetSmall", [](const auto& f) { return parakeetModel(f, smallParakeet()); }},
    // The published size: about 1.2 GB of weights beside a small working memory.
    {"ParakeetPublishedShape", [](const auto& f) { return parakeetModel(f, ParakeetModelOptions::production()); }},
};

void PrintTo(const NeedRow& row, std::ostream* out) { *out << row.name; }

class ModelMemoryNeedModelTest : public testing::TestWithParam<NeedRow> {};

TEST_P(ModelMemoryNeedModelTest, TheLoadAndTheFirstTranscriptionGrowTheHelperBy) {
    if (sanitizerBuild) GTEST_SKIP() << "the sanitizers' shadow memory is part of every resident figure";
    ProfileFolder folder;
    const MeasuredModel model = GetParam().model(folder);
    const MeasuredRecording recording = writeMeasuredRecording(folder);

    const ModelMemoryMeasurement measured = measureModelMemory(folder, model, recording);
    ASSERT_TRUE(measured.growth) << measured.failure;
    const ModelMemoryGrowth& growth = *measured.growth;
    EXPECT_TRUE(growth.answer == "TranscriptionResult" || growth.answer == "Error NO_SPEECH") << growth.answer;
    RecordProperty("growthBytes", std::to_string(growth.growth()));
    std::printf(
        "MODEL_MEMORY_GROWTH %s: %.1f MiB (after hello %.1f MiB, peak once ready %.1f MiB, peak %.1f MiB; %s)\n",
        GetParam().name, mebibytes(growth.growth()), mebibytes(growth.afterHello), mebibytes(growth.loadPeak),
        mebibytes(growth.peak), growth.answer.c_str());

    const InProcessTranscription inProcess = transcribeInThisProcess(folder, model, recording);
    if (model.engine == "whisperCpp") {
        // Without a fallback the decode never rebuilt its self-attention cache for several
        // decoders, and the growth would leave that out.
        ASSERT_TRUE(inProcess.fallbacks) << inProcess.failure;
        EXPECT_GT(inProcess.fallbacks->total(), 0);
    }
    ASSERT_TRUE(inProcess.need) << inProcess.failure;
    // The growth holds the five-second recording too: its own need is weighed beside the model's.
    const std::uint64_t need =
        inProcess.need->load.resident + inProcess.need->firstTranscription.resident + inProcess.recordingNeed;
    std::printf(
        "MODEL_MEMORY_NEED %s: %.1f MiB (load %.1f MiB, first transcription %.1f MiB, recording %.1f MiB) "
        "for %.1f MiB grown\n",
        GetParam().name, mebibytes(need), mebibytes(inProcess.need->load.resident),
        mebibytes(inProcess.need->firstTranscription.resident), mebibytes(inProcess.recordingNeed),
        mebibytes(growth.growth()));
    EXPECT_TRUE(needFitsGrowth(need, growth.growth()))
        << "need " << mebibytes(need) << " MiB, growth " << mebibytes(growth.growth()) << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Dimensions, ModelMemoryNeedModelTest, testing::ValuesIn(needRows),
                         [](const testing::TestParamInfo<NeedRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvel2::test
