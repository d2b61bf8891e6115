/*
 * Writes Silero VAD test models with a chosen speech decision, loads them through whisper's VAD
 * interface, and checks both the per-chunk speech probabilities and the number of speech segments
 * for the test audio. One parameterised case runs for each decision.
 */
#include "ModelTestSupport.h"

#include "Norvel2Engine/SpeechLibraryLog.h"
#include "TestModels/SileroVadTestModel.h"

#include <whisper.h>

#include <memory>

namespace norvel2 {
namespace {

using testing::ScratchFolder;

// Lets unique_ptr free the VAD context on every way out of a test.
struct VadContextDeleter {
    void operator()(whisper_vad_context* context) const { whisper_vad_free(context); }
};
using VadContext = std::unique_ptr<whisper_vad_context, VadContextDeleter>;

VadContext loadVad(const std::filesystem::path& path) {
    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = 2;
    params.use_gpu = false;
    return VadContext(whisper_vad_init_from_file_with_params(path.c_str(), params));
}

// lowest and highest bound every chunk's probability. segments is the expected segment count.
struct DecisionCase {
    const char* name;
    SpeechDecision decision;
    float lowest;
    float highest;
    int segments;  // -1: any
};

class SileroVadModelTest : public ::testing::TestWithParam<DecisionCase> {
protected:
    static void SetUpTestSuite() { silenceSpeechLibraryLogs(); }
    ScratchFolder folder;
};

TEST_P(SileroVadModelTest, LoadsAndScoresOneSecondAsChosen) {
    const auto path = folder.file("vad.bin");
    SileroVadModelOptions options;
    options.decision = GetParam().decision;
    writeSileroVadModel(path, options);
    VadContext context = loadVad(path);
    ASSERT_NE(context, nullptr);

    const std::vector<float> audio = testing::oneSecondOfAudio();
    ASSERT_TRUE(whisper_vad_detect_speech(context.get(), audio.data(), static_cast<int>(audio.size())));
    // One probability per 512-sample chunk, rounding up: (16000 + 511) / 512 = 32 chunks for 16000
    // samples.
    ASSERT_EQ(whisper_vad_n_probs(context.get()), (16000 + 511) / 512);
    const float* probabilities = whisper_vad_probs(context.get());
    for (int i = 0; i < whisper_vad_n_probs(context.get()); ++i) {
        EXPECT_GE(probabilities[i], GetParam().lowest) << "chunk " << i;
        EXPECT_LE(probabilities[i], GetParam().highest) << "chunk " << i;
    }

    // Segments use the default VAD parameters. Always-speech must give one segment and
    // never-speech none.
    whisper_vad_segments* segments = whisper_vad_segments_from_samples(context.get(), whisper_vad_default_params(),
                                                                       audio.data(), static_cast<int>(audio.size()));
    ASSERT_NE(segments, nullptr);
    // -1 skips the count for the random decision, whose segments are not fixed.
    if (GetParam().segments >= 0) {
        EXPECT_EQ(whisper_vad_segments_n_segments(segments), GetParam().segments);
    }
    whisper_vad_free_segments(segments);
}

// The case name becomes the test's suffix, for example
// Decisions/SileroVadModelTest.LoadsAndScoresOneSecondAsChosen/AlwaysSpeech.
INSTANTIATE_TEST_SUITE_P(Decisions, SileroVadModelTest,
                         ::testing::Values(DecisionCase{"AlwaysSpeech", SpeechDecision::alwaysSpeech, 0.99f, 1.0f, 1},
                                           DecisionCase{"NeverSpeech", SpeechDecision::neverSpeech, 0.0f, 0.01f, 0},
                                           DecisionCase{"Random", SpeechDecision::random, 0.0f, 1.0f, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvel2
