/*
 * Writes small Parakeet models with the test model writer, loads them through the parakeet library
 * on the CPU, and checks their type, vocabulary, tokenizer and transcription of the test audio.
 * Options pick 16- or 32-bit matrices and silent or token-repeating behaviour. Options that break
 * a rule must throw TestModelError and leave no file behind.
 */
#include "ModelTestSupport.h"

#include "Norvel2Engine/SpeechLibraryLog.h"
#include "TestModels/ParakeetTestModel.h"

#include <parakeet.h>

#include <memory>

namespace norvel2 {
namespace {

using testing::ScratchFolder;

// Lets unique_ptr free a context on every way out of a test, including a failed ASSERT.
struct ParakeetContextDeleter {
    void operator()(parakeet_context* context) const { parakeet_free(context); }
};
using ParakeetContext = std::unique_ptr<parakeet_context, ParakeetContextDeleter>;

ParakeetContext loadParakeet(const std::filesystem::path& path) {
    parakeet_context_params params = parakeet_context_default_params();
    params.use_gpu = false;
    // A failed load leaves the pointer null, which each test checks with ASSERT_NE.
    return ParakeetContext(parakeet_init_from_file_with_params(path.c_str(), params));
}

// Greedy decoding of the test audio with two threads, joining all segment texts. A non-zero return
// is recorded as a failure, but the text is still returned.
std::string transcribe(parakeet_context* context) {
    parakeet_full_params params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    params.n_threads = 2;
    const std::vector<float> audio = testing::oneSecondOfAudio();
    EXPECT_EQ(parakeet_full(context, params, audio.data(), static_cast<int>(audio.size())), 0);
    std::string text;
    for (int i = 0; i < parakeet_full_n_segments(context); ++i) {
        text += parakeet_full_get_segment_text(context, i);
    }
    return text;
}

class ParakeetModelTest : public ::testing::Test {
protected:
    // Logs are silenced once, before the first test of the suite.
    static void SetUpTestSuite() { silenceSpeechLibraryLogs(); }
    ScratchFolder folder;
};

TEST_F(ParakeetModelTest, TinyModelLoadsAndTranscribesOneSecond) {
    // Both precisions rewrite the same path in turn.
    for (bool halfPrecision : {false, true}) {
        SCOPED_TRACE(halfPrecision ? "16-bit matrices" : "32-bit matrices");
        const auto path = folder.file("parakeet.bin");
        ParakeetModelOptions options;
        options.halfPrecision = halfPrecision;
        writeParakeetModel(path, options);
        EXPECT_LT(std::filesystem::file_size(path), 256u * 1024);
        ParakeetContext context = loadParakeet(path);
        ASSERT_NE(context, nullptr);
        // The model type reports 1 for 16-bit matrices and 0 for 32-bit ones.
        EXPECT_EQ(parakeet_model_ftype(context.get()), halfPrecision ? 1 : 0);
        EXPECT_EQ(parakeet_n_vocab(context.get()), 32);
        // The blank token's id is 32, one past the last of the 32 text ids (0 to 31).
        EXPECT_EQ(parakeet_token_blank(context.get()), 32);
        // The text is not checked. This only proves that decoding runs on this model.
        transcribe(context.get());
    }
}

TEST_F(ParakeetModelTest, ChosenWeightsGiveKnownText) {
    ParakeetModelOptions silent;
    silent.behaviour = ParakeetBehaviour::silent;
    writeParakeetModel(folder.file("silent.bin"), silent);
    ParakeetContext silentContext = loadParakeet(folder.file("silent.bin"));
    ASSERT_NE(silentContext, nullptr);
    EXPECT_EQ(transcribe(silentContext.get()), "");

    ParakeetModelOptions repeating;
    repeating.behaviour = ParakeetBehaviour::repeatsToken;
    repeating.repeatedToken = 3;  // "▁a"
    writeParakeetModel(folder.file("repeat.bin"), repeating);
    ParakeetContext repeatingContext = loadParakeet(folder.file("repeat.bin"));
    ASSERT_NE(repeatingContext, nullptr);
    const std::string text = transcribe(repeatingContext.get());
    // The text must hold at least one 'a' and nothing other than 'a' and spaces.
    EXPECT_NE(text.find('a'), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of(" a"), std::string::npos) << text;
}

TEST_F(ParakeetModelTest, TokenizerUsesTheWrittenVocabulary) {
    const auto path = folder.file("parakeet.bin");
    writeParakeetModel(path);
    ParakeetContext context = loadParakeet(path);
    ASSERT_NE(context, nullptr);
    const std::vector<std::string> vocabulary = parakeetTestVocabulary(32);
    // Each id from 0 to 31 must give back the exact string that parakeetTestVocabulary(32)
    // produced.
    for (int id = 0; id < 32; ++id) {
        EXPECT_EQ(parakeet_token_to_str(context.get(), id), vocabulary[static_cast<size_t>(id)]);
    }
    parakeet_token tokens[16];
    EXPECT_GT(parakeet_tokenize(context.get(), "abc", tokens, 16), 0);
}

TEST_F(ParakeetModelTest, ImpossibleOptionsAreRefused) {
    ParakeetModelOptions melsNotDivisible;
    melsNotDivisible.melCount = 12;
    ParakeetModelOptions headsDoNotDivide;
    headsDoNotDivide.heads = 3;
    ParakeetModelOptions tokenOutside;
    tokenOutside.behaviour = ParakeetBehaviour::repeatsToken;
    tokenOutside.repeatedToken = 32;
    // Each option set breaks one rule, as its name says. The repeated token 32 lies outside ids 0
    // to 31.
    for (const ParakeetModelOptions& options : {melsNotDivisible, headsDoNotDivide, tokenOutside}) {
        EXPECT_THROW(writeParakeetModel(folder.file("bad.bin"), options), TestModelError);
        EXPECT_FALSE(std::filesystem::exists(folder.file("bad.bin")));
    }
}

}  // namespace
}  // namespace norvel2
