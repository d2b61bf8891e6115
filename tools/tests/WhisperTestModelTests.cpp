/*
 * Writes Whisper test models under different options, loads them with whisper on the CPU, and
 * checks their dimensions, the structure check, file repeatability and size, and how decoding
 * behaves. Helpers load a file with or without flash attention, build greedy German decoding
 * parameters, and transcribe the test audio by joining segment texts. The decode tests run over
 * all four combinations of flash attention and timestamps. Other tests cover seeds, the
 * production-size model, the unsure behaviour, 4-bit weights and refused options.
 */
#include "ModelTestSupport.h"

#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Engine/SpeechModelCheck.h"
#include "TestModels/WhisperTestModel.h"

#include <whisper.h>

#include <algorithm>
#include <memory>
#include <string>

namespace norvel2 {
namespace {

using testing::ScratchFolder;

// Lets unique_ptr free the context on every way out of a test.
struct WhisperContextDeleter {
    void operator()(whisper_context* context) const { whisper_free(context); }
};
using WhisperContext = std::unique_ptr<whisper_context, WhisperContextDeleter>;

// Returns null if loading fails.
WhisperContext loadWhisper(const std::filesystem::path& path, bool flashAttention = true) {
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = flashAttention;
    return WhisperContext(whisper_init_from_file_with_params(path.c_str(), params));
}

// All printing is off so the library adds nothing to test output. timestamps sets no_timestamps to
// its opposite.
whisper_full_params greedyParams(bool timestamps) {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = 2;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.no_timestamps = !timestamps;
    params.language = "de";
    return params;
}

// A non-zero return from whisper_full is recorded as a failure, but the joined text is still
// returned.
std::string transcribe(whisper_context* context, const whisper_full_params& params) {
    const std::vector<float> audio = testing::oneSecondOfAudio();
    EXPECT_EQ(whisper_full(context, params, audio.data(), static_cast<int>(audio.size())), 0);
    std::string text;
    for (int i = 0; i < whisper_full_n_segments(context); ++i) {
        text += whisper_full_get_segment_text(context, i);
    }
    return text;
}

class WhisperTestModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { silenceSpeechLibraryLogs(); }
    ScratchFolder folder;
};

// Suites ending in ModelTest carry the "model" label.
using WhisperModelTest = WhisperTestModelTest;

struct DecodeCase {
    bool flashAttention;
    bool timestamps;
};

// Takes the folder and silenced logs from the fixture and adds a DecodeCase parameter.
class WhisperDecodeModelTest : public WhisperTestModelTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(WhisperDecodeModelTest, TinyModelLoadsAndTranscribesOneSecond) {
    const auto path = folder.file("tiny.bin");
    writeWhisperModel(path);
    WhisperContext context = loadWhisper(path, GetParam().flashAttention);
    ASSERT_NE(context, nullptr);
    // The default model is multilingual with 51865 tokens.
    EXPECT_TRUE(whisper_is_multilingual(context.get()));
    EXPECT_EQ(whisper_n_vocab(context.get()), 51865);

    whisper_full_params params = greedyParams(GetParam().timestamps);
    // The prompt mixes umlauts, ß and a dash, so tokenising must handle bytes outside ASCII.
    params.initial_prompt = "Grüße an Zoë, Straße 7 – ok?";  // any UTF-8 must tokenise
    transcribe(context.get(), params);
    // The end-of-text token outscores the random ones once allowed, so decoding stops after a
    // token or two instead of running to the token limit at every fallback temperature.
    int tokens = 0;
    for (int i = 0; i < whisper_full_n_segments(context.get()); ++i) {
        tokens += whisper_full_n_tokens(context.get(), i);
    }
    // At most 8 tokens per segment. With no segments, the max with 1 still allows 8.
    EXPECT_LE(tokens, 8 * std::max(1, whisper_full_n_segments(context.get())));
}

TEST_P(WhisperDecodeModelTest, SilentModelAlwaysGivesEmptyText) {
    const auto path = folder.file("silent.bin");
    WhisperModelOptions options;
    options.behaviour = WhisperBehaviour::silent;
    writeWhisperModel(path, options);
    WhisperContext context = loadWhisper(path, GetParam().flashAttention);
    ASSERT_NE(context, nullptr);
    // The text must be empty for every attention and timestamp variant.
    EXPECT_EQ(transcribe(context.get(), greedyParams(GetParam().timestamps)), "");
}

INSTANTIATE_TEST_SUITE_P(Variants, WhisperDecodeModelTest,
                         ::testing::Values(DecodeCase{true, false}, DecodeCase{true, true}, DecodeCase{false, false},
                                           DecodeCase{false, true}),
                         [](const auto& info) {
                             // For example, true and false give FlashAttentionNoTimestamps.
                             return std::string(info.param.flashAttention ? "FlashAttention" : "PlainAttention") +
                                    (info.param.timestamps ? "Timestamps" : "NoTimestamps");
                         });

TEST_F(WhisperModelTest, SameSeedGivesSameFileAndOtherSeedDiffers) {
    WhisperModelOptions options;
    options.seed = 7;
    // The same options written twice must give identical bytes, a different seed must give
    // different bytes, and the file must stay under 2 MiB.
    writeWhisperModel(folder.file("a.bin"), options);
    writeWhisperModel(folder.file("b.bin"), options);
    options.seed = 8;
    writeWhisperModel(folder.file("c.bin"), options);
    const std::string a = testing::readBytes(folder.file("a.bin"));
    EXPECT_EQ(a, testing::readBytes(folder.file("b.bin")));
    EXPECT_NE(a, testing::readBytes(folder.file("c.bin")));
    EXPECT_LT(a.size(), 2u * 1024 * 1024);
}

// One test for the large model: writing and reading 150 MB is the slow part, above all under ASan.
TEST_F(WhisperModelTest, ProductionModelHasBaseDimensionsAndPassesTheCheck) {
    const auto path = folder.file("base.bin");
    writeWhisperModel(path, WhisperModelOptions::production());
    // The same bytes go both to the structure check and to a load from memory. The no_state load
    // builds only the model, which is enough to read its dimensions.
    std::string image = testing::readBytes(path);
    EXPECT_EQ(whisperModelProblem({reinterpret_cast<const unsigned char*>(image.data()), image.size()}), "");
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    WhisperContext context(whisper_init_from_buffer_with_params_no_state(image.data(), image.size(), params));
    ASSERT_NE(context, nullptr);
    // A state of 512, 6 audio layers, 6 text layers and 51865 tokens make whisper report the model
    // type as base.
    EXPECT_EQ(whisper_model_n_audio_state(context.get()), 512);
    EXPECT_EQ(whisper_model_n_audio_layer(context.get()), 6);
    EXPECT_EQ(whisper_model_n_text_layer(context.get()), 6);
    EXPECT_EQ(whisper_model_n_vocab(context.get()), 51865);
    EXPECT_STREQ(whisper_model_type_readable(context.get()), "base");
}

TEST_F(WhisperModelTest, UnsureModelDecodesOneWordAndEndsTheAudioHollowOrNot) {
    WhisperModelOptions options;
    options.behaviour = WhisperBehaviour::unsure;
    // The hollow variant also widens the state to 64 and uses 4-bit weights, so a hollow 4-bit
    // file must decode the same way.
    WhisperModelOptions hollow = options;
    hollow.hollow = true;
    hollow.state = 64;
    hollow.fourBit = true;
    for (const WhisperModelOptions& model : {options, hollow}) {
        const auto path = folder.file("unsure.bin");
        writeWhisperModel(path, model);
        WhisperContext context = loadWhisper(path);
        ASSERT_NE(context, nullptr);
        whisper_full_params params = greedyParams(true);
        params.language = "de";
        const std::vector<float> audio = testing::oneSecondOfAudio();
        ASSERT_EQ(whisper_full(context.get(), params, audio.data(), static_cast<int>(audio.size())), 0);
        // One window, one segment: the first timestamp, the word, the last timestamp.
        ASSERT_EQ(whisper_full_n_segments(context.get()), 1);
        const int tokens = whisper_full_n_tokens(context.get(), 0);
        ASSERT_GE(tokens, 3);
        // The second-to-last token must be word 1000 and the last must be the final vocabulary id.
        EXPECT_EQ(whisper_full_get_token_id(context.get(), 0, tokens - 2), 1000);
        EXPECT_EQ(whisper_full_get_token_id(context.get(), 0, tokens - 1), whisper_n_vocab(context.get()) - 1);
        // Sure only after the fallback: the word's probability under temperature.
        EXPECT_GT(whisper_full_get_token_p(context.get(), 0, tokens - 2), 0.5f);
    }
}

TEST_F(WhisperModelTest, FourBitModelPassesTheCheckLoadsAndTranscribes) {
    const auto path = folder.file("four-bit.bin");
    WhisperModelOptions options;
    // A state of 64 gives rows of two whole 32-weight blocks. The default width of 8 is refused
    // below.
    options.state = 64;
    options.fourBit = true;
    writeWhisperModel(path, options);
    WhisperModelOptions half = options;
    half.fourBit = false;
    writeWhisperModel(folder.file("half.bin"), half);
    // 4.5 bits a weight where the 16-bit model has 16; both share the 32-bit rest.
    EXPECT_LT(std::filesystem::file_size(path), std::filesystem::file_size(folder.file("half.bin")) / 2);
    const std::string image = testing::readBytes(path);
    EXPECT_EQ(whisperModelProblem({reinterpret_cast<const unsigned char*>(image.data()), image.size()}), "");
    WhisperContext context = loadWhisper(path);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(whisper_model_ftype(context.get()), 2);  // ggml's "mostly q4_0"
    transcribe(context.get(), greedyParams(false));
}

TEST_F(WhisperModelTest, ImpossibleOptionsAreRefusedWithoutLeavingAFile) {
    WhisperModelOptions headsDoNotDivide;
    headsDoNotDivide.audioHeads = 3;
    WhisperModelOptions vocabularyTooSmall;
    // Each option set breaks one rule, as its name says.
    vocabularyTooSmall.vocabularySize = 1000;
    WhisperModelOptions fourBitTooNarrow;
    fourBitTooNarrow.fourBit = true;  // 8 wide: no whole 32-weight block
    for (const WhisperModelOptions& options : {headsDoNotDivide, vocabularyTooSmall, fourBitTooNarrow}) {
        EXPECT_THROW(writeWhisperModel(folder.file("bad.bin"), options), TestModelError);
        EXPECT_FALSE(std::filesystem::exists(folder.file("bad.bin")));
    }
    // A path inside a missing folder cannot be created, which also throws TestModelError.
    EXPECT_THROW(writeWhisperModel(folder.file("missing-folder/model.bin")), TestModelError);
}

}  // namespace
}  // namespace norvel2
